// RuntimeExecutor: the request path of one CodeRuntime: admission, worker lookup or creation,
// commanding the worker, returning the head, and the drive loop that turns a streaming
// isolate's event loop. Shared by reference among the facade's operations; members thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/isolate/platform_services.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/concurrency.hpp"
#include "runtime/workers/resources.hpp"
#include "runtime/workers/runtime_config.hpp"
#include "runtime/workers/tenant_policy.hpp"
#include "runtime/workers/worker.hpp"
#include "runtime/workers/worker_keying.hpp"

namespace runtime::executor {

using worker::SharedWorker;

class RuntimeExecutor {
 public:
  using Cache = worker_keying::WorkerCache<worker::LockedWorker>;

  RuntimeExecutor(RuntimeConfig config, platform_services::PlatformServicesPtr services);
  ~RuntimeExecutor();
  RuntimeExecutor(const RuntimeExecutor&) = delete;
  RuntimeExecutor& operator=(const RuntimeExecutor&) = delete;

  // Admits the request, finds or creates the tenant's worker and returns the head. A worker whose
  // thread has ended, or that failed on a time or memory limit, leaves the cache: the tenant's
  // next request gets a fresh one.
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming(std::string tenant_id, std::string bundle_path, types::HttpRequest request);
  // As execute_streaming, with the bundle's bytes in hand (`bundle_name` names it in errors and
  // sets its root directory): no file is read.
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming_code(std::string tenant_id, std::string bundle_name, std::string code,
                         types::HttpRequest request);
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming_with_snapshot(std::string tenant_id, std::vector<std::uint8_t> snapshot,
                                  types::HttpRequest request);
  // As above over shared snapshot bytes, which are not copied.
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming_with_snapshot(std::string tenant_id, worker::SnapshotBytes snapshot,
                                  types::HttpRequest request);
  // Sends the request to the worker and waits for the head, at most cpu_time_limit_ms + 5000 ms
  // (then Timeout with that limit).
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_stream_with_worker(SharedWorker worker, types::HttpRequest request);

  // Turns the event loop of the worker that produced the response carrying `stop` (or, for a
  // response this executor did not produce, the tenant's worker for the bundle) every 5 ms until
  // `stop` fires. Ends early, without an error, once the response's body receiver is gone (the
  // client left). Gives up with the error on a dead worker or a time or memory limit, and with
  // Timeout after cpu_time_limit_ms + 5000 ms: the body is then ended with that error (the reader
  // gets what is queued, then the end, and BodyReceiver::error()) and the worker is dropped from
  // the cache. A drive step still waiting inside the isolate is abandoned on any of these ends.
  common::async::Task<common::Result<void, types::RuntimeError>> drive_streaming_until(
      std::string tenant_id, std::string bundle_path,
      std::shared_ptr<common::async::Notify> stop);
  common::async::Task<common::Result<void, types::RuntimeError>> drive_worker_once(
      const SharedWorker& worker);

  // The tenant's worker for the bundle's current bytes: cached, replacing one of other bytes,
  // or created with the tenant's policy and the bundle loaded. The file is read once.
  common::async::Task<common::Result<SharedWorker, types::RuntimeError>> get_or_create_worker(
      std::string tenant_id, std::string bundle_path);

  // Create, before a request arrives, the worker that a later execute_streaming (same file),
  // execute_streaming_code (same bytes) or execute_streaming_with_snapshot (same snapshot bytes)
  // call of this executor for `tenant_id` takes instead of creating its own: isolate, web APIs and
  // the bundle's top level (or the snapshot) loaded, no request code run. The checks and errors
  // are those of the request path; a later request over other bytes creates its worker as before.
  common::async::Task<common::Result<void, types::RuntimeError>> prepare_file(
      std::string tenant_id, std::string bundle_path);
  common::async::Task<common::Result<void, types::RuntimeError>> prepare_code(
      std::string tenant_id, std::string bundle_name, std::string code);
  common::async::Task<common::Result<void, types::RuntimeError>> prepare_snapshot(
      std::string tenant_id, worker::SnapshotBytes snapshot);

  // Shuts down every worker this executor still holds (cached, or behind a response not yet
  // driven); each ends its isolate on its own thread. Workers a drive loop still uses are shut
  // down when that loop ends. Call once the runtime's requests are done.
  void shutdown();

  const RuntimeConfig& config() const { return config_; }
  Cache& worker_cache() { return *worker_cache_; }
  resources::ResourceMonitor& resource_monitor() { return *resource_monitor_; }
  concurrency::ConcurrencyManager& concurrency_manager() { return *concurrency_manager_; }

 private:
  struct Lookup {
    worker_keying::WorkerKey key;
    SharedWorker worker;
  };
  common::async::Task<common::Result<Lookup, types::RuntimeError>> lookup(std::string tenant_id,
                                                                          std::string bundle_path);
  common::async::Task<common::Result<Lookup, types::RuntimeError>> lookup_code(
      std::string tenant_id, std::string bundle_path, std::string code);
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_admitted(std::string tenant_id, std::string bundle_path,
                   std::optional<std::string> code, types::HttpRequest request);
  // The tenant's policy with its wall-time limit at most the executor's (cpu_time_limit_ms + 5000)
  // and its memory limit at most the runtime's memory_limit_mb.
  tenant_policy::TenantPolicy policy_for(const std::string& tenant_id);
  common::async::Task<common::Result<SharedWorker, types::RuntimeError>> create_worker(
      worker_keying::WorkerKey key, std::string bundle_path, std::string code);
  // A streamed response not yet driven: its worker (with the cache key of a bundle worker) and
  // its body status, watched without keeping the reader alive.
  struct Stream {
    std::shared_ptr<common::async::Notify> stop;
    SharedWorker worker;
    std::optional<worker_keying::WorkerKey> key;
    std::weak_ptr<types::BodyStatus> body;
    bool watch_body = false;  // false: no status to watch (a response from elsewhere)
  };
  void remember_stream(const types::StreamingHttpResponse& response, SharedWorker worker,
                       std::optional<worker_keying::WorkerKey> key);
  std::optional<Stream> take_stream(const common::async::Notify* stop);

  RuntimeConfig config_;
  std::shared_ptr<Cache> worker_cache_;
  std::shared_ptr<resources::ResourceMonitor> resource_monitor_;
  std::shared_ptr<concurrency::ConcurrencyManager> concurrency_manager_;
  std::shared_ptr<tenant_policy::TenantPolicyResolver> policy_resolver_;
  std::atomic<std::uint64_t> request_counter_{0};
  platform_services::PlatformServicesPtr platform_services_;
  // The worker behind each streamed response not yet driven, by its stop notification.
  std::mutex streams_mutex_;
  std::unordered_map<const common::async::Notify*, Stream> streams_;
  // A worker made by prepare_snapshot, not yet taken by a request.
  struct PreparedSnapshot {
    std::string tenant_id;
    worker::SnapshotBytes bytes;
    SharedWorker worker;
  };
  std::optional<PreparedSnapshot> prepared_snapshot_;  // under streams_mutex_
  // The prepared worker for these bytes and tenant, taken out of its slot; null when none.
  SharedWorker take_prepared_snapshot(const std::string& tenant_id,
                                      const worker::SnapshotBytes& snapshot);
  common::async::Task<common::Result<SharedWorker, types::RuntimeError>> create_snapshot_worker(
      std::string tenant_id, worker::SnapshotBytes snapshot);
  std::atomic<bool> shut_down_{false};
};

}  // namespace runtime::executor
