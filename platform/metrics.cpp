/*
 * Registers the names, kinds and help texts of the platform's metrics with a recorder.
 * Constructing PlatformMetrics walks the tables and sends the entries through describe, which
 * picks the calling thread's local recorder if there is one, else the global one. With neither,
 * the descriptions are dropped, so a recorder must be installed before the metrics object is
 * constructed.
 */
#include "platform/metrics.hpp"

#include <atomic>

namespace platform::metrics {
namespace {

// The slot is created on first use, which makes it usable during static initialization. It is
// shared between threads, so access it through the atomic shared_ptr functions.
std::shared_ptr<Recorder>& global_slot() {
  static std::shared_ptr<Recorder> slot;
  return slot;
}

// Not owned: the recorder must outlive the guard that set it.
thread_local Recorder* t_local = nullptr;

struct Description {
  const char* suffix;
  MetricKind kind;
  const char* text;
};

constexpr Description kDescriptions[] = {
    {"_kv_operations_total", MetricKind::Counter, "Total number of KV operations"},
    {"_kv_operation_duration_seconds", MetricKind::Histogram, "Duration of KV operations"},
    {"_kv_errors_total", MetricKind::Counter, "Total number of KV operation errors"},
    {"_kv_active_connections", MetricKind::Gauge, "Number of active KV connections"},
    {"_kv_keys_total", MetricKind::Gauge, "Total number of keys stored"},
    {"_kv_value_size_bytes", MetricKind::Histogram, "Size of KV values in bytes"},
    {"_db_operations_total", MetricKind::Counter, "Total number of database operations"},
    {"_db_operation_duration_seconds", MetricKind::Histogram, "Duration of database operations"},
    {"_db_errors_total", MetricKind::Counter, "Total number of database operation errors"},
    {"_db_active_connections", MetricKind::Gauge, "Number of active database connections"},
    {"_db_documents_total", MetricKind::Gauge, "Total number of documents stored"},
    {"_db_document_size_bytes", MetricKind::Histogram, "Size of database documents in bytes"},
    {"_circuit_breaker_state_changes", MetricKind::Counter, "Circuit breaker state changes"},
    {"_circuit_breaker_failure_rate", MetricKind::Gauge, "Circuit breaker failure rate"},
    {"_circuit_breaker_requests_total", MetricKind::Counter, "Total requests through circuit breaker"},
    {"_connection_pool_size", MetricKind::Gauge, "Connection pool size limit"},
    {"_connection_pool_utilization", MetricKind::Gauge, "Connection pool utilization percentage"},
    {"_connection_pool_exhausted_total", MetricKind::Counter, "Total connection pool exhaustion events"},
    {"_connection_acquire_duration_seconds", MetricKind::Histogram, "Duration of connection acquisition"},
    {"_connection_pool_queue_length", MetricKind::Gauge, "Number of requests waiting for connections"},
};

constexpr Description kPerTenant[] = {
    {"_tenant_resource_usage", MetricKind::Gauge, "Per-tenant resource usage"},
    {"_tenant_operations_total", MetricKind::Counter, "Per-tenant operation counts"},
};

}  // namespace

// Storing a null pointer switches global recording off.
void set_global_recorder(std::shared_ptr<Recorder> recorder) {
  std::atomic_store(&global_slot(), std::move(recorder));
}

// Saving the previous pointer lets guards nest. They must be destroyed in reverse order and on the
// thread that created them, or the wrong recorder is restored.
LocalRecorderGuard::LocalRecorderGuard(Recorder& recorder) : previous_(t_local) { t_local = &recorder; }
LocalRecorderGuard::~LocalRecorderGuard() { t_local = previous_; }

void describe(MetricKind kind, std::string_view name, std::string_view description) {
  if (t_local != nullptr) {
    t_local->describe(kind, name, description);
    return;
  }
  // The loaded copy keeps the recorder alive during the call even if another thread replaces it
  // meanwhile.
  if (std::shared_ptr<Recorder> global = std::atomic_load(&global_slot())) {
    global->describe(kind, name, description);
  }
}

PlatformMetrics::PlatformMetrics(MetricsBlock block) : block_(std::move(block)) {
  if (!block_.metrics_enabled) return;
  // The suffixes start with "_", so a prefix "app" gives "app_kv_errors_total".
  for (const Description& d : kDescriptions) describe(d.kind, block_.metrics_prefix + d.suffix, d.text);
  if (block_.per_tenant_metrics) {
    for (const Description& d : kPerTenant) describe(d.kind, block_.metrics_prefix + d.suffix, d.text);
  }
}

}  // namespace platform::metrics
