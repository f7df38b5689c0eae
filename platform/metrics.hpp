// Metric descriptions of the platform and the small metrics facade they go to: a recorder set
// for the current thread, else the process-wide one, else a no-op. Nothing records values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::metrics {

enum class MetricKind { Counter, Gauge, Histogram };

// Receives metric descriptions; implementations must be thread-safe when installed globally.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void describe(MetricKind kind, std::string_view name, std::string_view description) = 0;
};

// Installs the process-wide recorder (nullptr: none). Safe from any thread.
void set_global_recorder(std::shared_ptr<Recorder> recorder);

// Sets `recorder` as the current thread's recorder until destroyed (restores the previous one).
class LocalRecorderGuard {
 public:
  explicit LocalRecorderGuard(Recorder& recorder);
  ~LocalRecorderGuard();
  LocalRecorderGuard(const LocalRecorderGuard&) = delete;
  LocalRecorderGuard& operator=(const LocalRecorderGuard&) = delete;

 private:
  Recorder* previous_;
};

// Describes one metric to the recorder the facade selects now.
void describe(MetricKind kind, std::string_view name, std::string_view description);

struct MetricsBlock {
  std::string metrics_prefix = "brisendal";
  bool metrics_enabled = true;
  bool per_tenant_metrics = false;
};

// Registering its descriptions is the whole effect of the descriptor.
class PlatformMetrics {
 public:
  explicit PlatformMetrics(MetricsBlock block);
  const MetricsBlock& block() const { return block_; }

 private:
  MetricsBlock block_;
};

}  // namespace platform::metrics
