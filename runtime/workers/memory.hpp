// Memory accounting of one worker: MemoryManager checks the worker's latest heap figure against the
// tenant's limit; a MemoryMonitor task on the worker's own thread refreshes it every 500 ms.
// Everything but the shared counters is used on the worker thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/oneshot.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/memory_config.hpp"

namespace runtime::host {
class JsRuntime;
}

namespace runtime::memory {

class MemoryError {
 public:
  enum class Kind { LimitExceeded, OutOfMemory, MonitoringFailed };

  static MemoryError limit_exceeded(std::string tenant_id, std::uint64_t current,
                                    std::uint64_t limit);
  static MemoryError out_of_memory(std::string tenant_id);
  static MemoryError monitoring_failed(std::string tenant_id, std::string error);

  Kind kind() const { return kind_; }
  // "Memory limit exceeded for tenant t: 1024 bytes > 0 bytes", ...
  std::string message() const;
  std::string to_string() const { return message(); }
  std::string debug() const;
  // ResourceLimit whose text is this error's message.
  types::RuntimeError to_runtime_error() const;

 private:
  explicit MemoryError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string tenant_id_;
  std::uint64_t current_ = 0;
  std::uint64_t limit_ = 0;
  std::string error_;
};

// Reads the worker's memory figure in bytes (its isolate's heap). Called on the worker thread,
// between script executions, only while the guard that holds it is alive.
using UsageSource = std::function<std::uint64_t()>;

// The source that measures a JavaScript runtime's isolate: used heap plus external memory.
// The runtime must outlive every guard that holds the source.
UsageSource isolate_usage_source(const host::JsRuntime& runtime);

// The heap limit to give the worker's isolate: the policy's limit (at least 16 MiB, below which
// V8 cannot start a context), or 0 (V8's default) when monitoring is disabled.
std::size_t isolate_heap_limit_bytes(const MemoryConfig& config);

// The counters shared by a worker's manager and its monitor. Thread-safe.
struct MemoryCounters {
  std::atomic<std::uint64_t> current_usage{0};
  std::atomic<std::uint64_t> peak_usage{0};
  std::atomic<bool> oom_triggered{false};  // once true, true for the worker's life
};

class MemoryManager {
 public:
  MemoryManager(std::string tenant_id, MemoryConfig config);

  // LimitExceeded (and the OOM flag set) when the latest figure is above the limit; a WARN
  // line when it is above the pressure threshold. Always succeeds with monitoring disabled.
  common::Result<void, MemoryError> check_memory_limit() const;

  const std::string& tenant_id() const { return tenant_id_; }
  const MemoryConfig& config() const { return config_; }
  const std::shared_ptr<MemoryCounters>& counters() const { return counters_; }

 private:
  std::string tenant_id_;
  MemoryConfig config_;
  std::shared_ptr<MemoryCounters> counters_;
};

// The monitor task's state and loop: an interval of `period` (first tick at once, missed ticks
// delivered back to back) until the shutdown signal, the limit, or the guard's abort.
class MemoryMonitor {
 public:
  struct Control;  // shared with the guard: abort flag and usage source

  MemoryMonitor(std::string tenant_id, MemoryConfig config,
                std::shared_ptr<MemoryCounters> counters, std::shared_ptr<Control> control);

  common::async::Task<void> monitor(common::async::OneshotReceiver<bool> shutdown,
                                    std::chrono::steady_clock::duration period);

 private:
  std::uint64_t estimate_memory_usage();

  std::string tenant_id_;
  MemoryConfig config_;
  std::shared_ptr<MemoryCounters> counters_;
  std::shared_ptr<Control> control_;
};

// The form the isolate owner holds: the manager plus its monitor task once started.
class WorkerMemoryManager {
 public:
  static constexpr std::chrono::milliseconds k_monitor_period{500};

  WorkerMemoryManager(std::string tenant_id, MemoryConfig config, UsageSource source = {});
  WorkerMemoryManager(const WorkerMemoryManager&) = delete;
  WorkerMemoryManager& operator=(const WorkerMemoryManager&) = delete;
  // Warns, signals and aborts a monitor that was started and never stopped.
  ~WorkerMemoryManager();

  void set_usage_source(UsageSource source);
  // Starts the monitor task on `executor` (the worker thread's scheduler) unless one was ever
  // started before; the period is fixed at 500 ms except in tests.
  void start_monitoring(common::async::Executor executor,
                        std::chrono::steady_clock::duration period = k_monitor_period);
  // Signals the monitor and waits for it to end; logs if it ended by an exception.
  common::async::Task<void> stop_monitoring();

  common::Result<void, MemoryError> check_memory_limit() const {
    return manager_.check_memory_limit();
  }
  bool is_oom_triggered() const;
  // Sets the OOM flag: the isolate's heap limit was reached (near-heap-limit callback).
  void trigger_oom();

  const MemoryManager& manager() const { return manager_; }
  bool monitor_started() const { return monitor_done_.has_value(); }

 private:
  std::optional<common::async::OneshotSender<bool>> shutdown_sender_;
  MemoryManager manager_;
  std::shared_ptr<MemoryMonitor::Control> control_;
  // The monitor's join handle: receives true when the task ended by an exception.
  std::optional<common::async::OneshotReceiver<bool>> monitor_done_;
};

}  // namespace runtime::memory
