// WorkerCore: one tenant's isolate (host runtime, op state, bundle) with its memory and time
// guards, answering one request at a time with a streamed or a buffered response.
// Thread rule: created, used and dropped on the tenant worker's thread only; never shared.
#pragma once

#include <v8.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/host/code_cache.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/isolate/platform_services.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/memory.hpp"
#include "runtime/workers/tenant_policy.hpp"
#include "runtime/workers/termination.hpp"

namespace runtime::worker_core {

// The "bundle.js" source: the bundle inside a function expression whose tail publishes
// globalThis.__handleRequest and globalThis.__executeRequest. Bundle line 1 is line 4.
std::string wrap_bundle(std::string_view code);
// An error report about "bundle.js" with each "bundle.js:LINE:COLUMN" inside the bundle turned
// into the same place in the bundle's own file, named `file_name`; places in the wrapping, or
// past the bundle's `bundle_lines` lines (when known, not 0), are left out of the frames.
std::string bundle_locations(std::string_view report, std::string_view file_name, std::size_t bundle_lines = 0);

class WorkerCore {
 public:
  using Clock = std::chrono::steady_clock;

  // `io` is the worker thread's scheduler (null: the runtime owns one); it must outlive the
  // worker and run on this thread.
  static common::Result<std::unique_ptr<WorkerCore>, types::RuntimeError> new_with_policy(
      std::string tenant_id, tenant_policy::TenantPolicy policy,
      boost::asio::io_context* io = nullptr);
  static common::Result<std::unique_ptr<WorkerCore>, types::RuntimeError>
  new_with_services_and_policy(std::string tenant_id, platform_services::PlatformServicesPtr services,
                               tenant_policy::TenantPolicy policy,
                               boost::asio::io_context* io = nullptr);
  // From startup-snapshot bytes holding the web APIs and the wrapped bundle (bundle_loaded is
  // true at once). With a policy, the worker runs under the same guards as a bundle worker.
  static common::Result<std::unique_ptr<WorkerCore>, types::RuntimeError> new_from_snapshot(
      std::string tenant_id, host::SnapshotBlob snapshot,
      platform_services::PlatformServicesPtr services,
      std::optional<tenant_policy::TenantPolicy> policy = std::nullopt,
      boost::asio::io_context* io = nullptr);

  // Warns "WorkerCore for tenant X dropped without calling shutdown()." when a policy worker
  // was not shut down.
  ~WorkerCore();
  WorkerCore(const WorkerCore&) = delete;
  WorkerCore& operator=(const WorkerCore&) = delete;

  void set_bundle_root(std::filesystem::path root);
  // InvalidBundle without "handleRequest" or when the tail finds no handler; BundleLoading
  // (path "bundle.js") for any other exception.
  common::async::Task<common::Result<void, types::RuntimeError>> load_bundle(std::string code);
  // Runs one request; returns as soon as the head is known (the body keeps streaming while
  // drive_once turns the event loop).
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_request_streaming(types::HttpRequest request);
  // Runs one request to completion and returns the whole response. A failure inside the
  // handler is a 500 response (JSON error body), not an error; a handler that never settles is
  // RequestExecution ("Failed to deserialize response: ..."), never an earlier response.
  common::async::Task<common::Result<types::HttpResponse, types::RuntimeError>> execute_request(
      types::HttpRequest request);
  // Checks the limits, then runs the event loop until it is idle or only body writes waiting
  // for the reader are left (a client that stops reading does not hold the worker).
  common::async::Task<common::Result<void, types::RuntimeError>> drive_once();
  // Stops the memory monitor; a second call does nothing.
  common::async::Task<void> shutdown();

  host::JsRuntime& runtime() { return *runtime_; }
  const std::string& tenant_id() const { return tenant_id_; }
  bool bundle_loaded() const { return bundle_loaded_; }
  std::uint32_t request_count() const { return request_count_; }
  const std::optional<std::filesystem::path>& bundle_root() const { return bundle_root_; }
  Clock::time_point last_activity() const { return last_activity_; }

 private:
  WorkerCore() = default;
  static common::Result<std::unique_ptr<WorkerCore>, types::RuntimeError> build(
      std::string tenant_id, platform_services::PlatformServicesPtr services,
      std::optional<tenant_policy::TenantPolicy> policy, host::SnapshotBlob snapshot,
      boost::asio::io_context* io);
  common::Result<void, types::RuntimeError> init_scripts();
  common::Result<void, types::RuntimeError> check_limits();
  // The RuntimeError of an event loop that failed; an exception of the request's own code is
  // logged here, with the request it belongs to.
  types::RuntimeError loop_error(const host::HostError& e);
  // Names the request now served in the op state, for the log lines of its failures.
  void label_request(const types::HttpRequest& request);
  // Compiles the driver script `name` once into `slot`; false with the report in `error`.
  bool compile_driver(std::string_view name, v8::Global<v8::Function>& slot, std::string& error);
  // Runs one of the runtime's own scripts, from the process's code cache when it holds one.
  common::Result<void, host::HostError> run_runtime_script(
      std::string_view name, v8::Global<v8::Value>* completion = nullptr);
  // Sets globalThis.__lastResponse to undefined, then calls `driver` with the request JSON
  // text (without its raw body), the body stream's id for a streamed response (else undefined),
  // and the raw body as an ArrayBuffer over the bytes themselves (undefined when there is none):
  // the bytes are not copied; the buffer frees them when the isolate lets go of it.
  common::Result<void, host::HostError> start_driver(v8::Global<v8::Function>& driver,
                                                     const std::string& json,
                                                     std::optional<std::uint64_t> stream_id,
                                                     std::optional<types::Bytes> raw_body);
  // Runs the head reader `reader` and returns globalThis.__lastResponse, which must be a string.
  common::Result<std::string, types::RuntimeError> read_last_response(
      std::string_view reader, std::string_view get_prefix, std::string_view type_prefix);

  std::unique_ptr<host::JsRuntime> runtime_;
  std::string tenant_id_;
  std::optional<memory::WorkerMemoryManager> memory_manager_;
  std::optional<std::filesystem::path> bundle_root_;
  std::optional<termination::WorkerTerminationManager> termination_manager_;
  Clock::time_point created_at_{};
  Clock::time_point last_activity_{};
  platform_services::PlatformServicesPtr platform_services_;
  std::uint32_t request_count_ = 0;
  bool bundle_loaded_ = false;
  std::string code_cache_key_;  // of the loaded bundle's source, for the code cache
  host::code_cache::Data loaded_cache_;  // the cache the bundle was compiled from, if V8 took it
  std::string served_route_;             // method and path of the last request served
  std::vector<std::string_view> uncached_scripts_;  // runtime scripts compiled without a cache
  v8::Global<v8::Function> driver_;           // "setup_stream_request.js", compiled on first use
  v8::Global<v8::Function> buffered_driver_;  // "setup_request.js", compiled on first use
};

}  // namespace runtime::worker_core
