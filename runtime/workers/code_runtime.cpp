/*
 * Passes calls for running tenant code on to a single RuntimeExecutor, which does all the work.
 * The two factories differ in whether the executor gets platform services, and both set it before
 * handing the object out, so the other methods use it without a null check. The execute methods
 * return the executor's task directly, with its result and errors unchanged.
 */
#include "runtime/workers/code_runtime.hpp"

#include <chrono>

#include "common/log.hpp"

namespace runtime {

using common::Result;
using common::async::Task;
using types::RuntimeError;

namespace {
std::shared_ptr<spdlog::logger> log() { return common::log::get("runtime"); }
}  // namespace

// Gives the executor null platform services. No path here returns an error; the Result matches the
// other factory.
Result<std::unique_ptr<CodeRuntime>, RuntimeError> CodeRuntime::create(RuntimeConfig config) {
  // The cast drops fractions of a second, so a lifetime of 1500 ms would be logged as 1s.
  log()->info(
      "Initializing Brisendal Runtime with config: max_workers={}, worker_ttl={}s, "
      "memory_limit={}MB",
      config.max_workers,
      std::chrono::duration_cast<std::chrono::seconds>(config.worker_ttl).count(),
      config.memory_limit_mb);
  auto rt = std::unique_ptr<CodeRuntime>(new CodeRuntime());
  rt->executor_ = std::make_unique<executor::RuntimeExecutor>(config, nullptr);
  return rt;
}

Result<std::unique_ptr<CodeRuntime>, RuntimeError> CodeRuntime::new_with_services(
    RuntimeConfig config, platform_services::PlatformServicesPtr services) {
  log()->info("Initializing Brisendal Runtime with platform services");
  auto rt = std::unique_ptr<CodeRuntime>(new CodeRuntime());
  // The executor gets its services before the next line moves the pointer into the member; in the
  // other order it would be handed a null pointer.
  rt->executor_ = std::make_unique<executor::RuntimeExecutor>(config, services);
  rt->platform_services_ = std::move(services);
  return rt;
}

Task<Result<types::StreamingHttpResponse, RuntimeError>> CodeRuntime::execute_streaming(
    std::string tenant_id, std::string bundle_path, types::HttpRequest request) {
  return executor_->execute_streaming(std::move(tenant_id), std::move(bundle_path),
                                      std::move(request));
}

Task<Result<types::StreamingHttpResponse, RuntimeError>> CodeRuntime::execute_streaming_code(
    std::string tenant_id, std::string bundle_name, std::string code, types::HttpRequest request) {
  return executor_->execute_streaming_code(std::move(tenant_id), std::move(bundle_name),
                                           std::move(code), std::move(request));
}

Task<Result<types::StreamingHttpResponse, RuntimeError>>
CodeRuntime::execute_streaming_with_snapshot(std::string tenant_id, worker::SnapshotBytes snapshot,
                                             types::HttpRequest request) {
  return executor_->execute_streaming_with_snapshot(std::move(tenant_id), std::move(snapshot),
                                                    std::move(request));
}

// Takes the snapshot as a byte vector and moves it along; the overload above takes the shared
// form.
Task<Result<types::StreamingHttpResponse, RuntimeError>>
CodeRuntime::execute_streaming_with_snapshot(std::string tenant_id,
                                             std::vector<std::uint8_t> snapshot,
                                             types::HttpRequest request) {
  return executor_->execute_streaming_with_snapshot(std::move(tenant_id), std::move(snapshot),
                                                    std::move(request));
}

// A coroutine of its own, unlike the execute methods, because it must await the executor's result
// to discard it. It reaches the executor through this object, so the CodeRuntime has to outlive
// the task.
Task<void> CodeRuntime::drive_streaming_until(std::string tenant_id, std::string bundle_path,
                                              std::shared_ptr<common::async::Notify> stop) {
  (void)co_await executor_->drive_streaming_until(std::move(tenant_id), std::move(bundle_path),
                                                  std::move(stop));
}

}  // namespace runtime
