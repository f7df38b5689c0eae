/*
 * Loads one request's server code into its private runtime and runs the request there. prepare()
 * can load the code early, and execute_streaming() then tests the same sources in the same order:
 * snapshot, fetched bundle, bundle file. The two orders must stay equal, or a prepared isolate
 * would hold other code than the request runs. Runtime failures come back as ServerError values,
 * and those of execute_streaming() also go through report(). After shutdown() the runtime pointer
 * is null and both coroutines return an error.
 */
#include "request_service/isolated_worker.hpp"

#include "common/log.hpp"
#include "request_service/failure_log.hpp"

namespace request_service::isolated_worker {

using common::Err;
using common::async::Task;
using runtime::types::HttpRequest;
using runtime::types::StreamingHttpResponse;

namespace {
std::shared_ptr<spdlog::logger> log() { return common::log::get("server_integration::service"); }

// The request's facts for its failure line, taken before the request moves into the runtime.
failure_log::RequestFacts facts_of(const HttpRequest& request) {
  return failure_log::RequestFacts{request.method, request.url, request.request_id};
}

// The one line the user reads about a request whose isolate failed (answered 500), unless the
// runtime wrote it already.
void report(const failure_log::RequestFacts& request, const runtime::types::RuntimeError& error,
            const IsolatedWorker& worker) {
  if (failure_log::logged_by_runtime(error)) return;
  // Dereferences the worker's runtime, so callers must have checked it. The last argument is null
  // when the worker holds no fetched bundle.
  failure_log::request_failed(request, 500,
                              failure_log::cause(error, worker.runtime->executor().config(), worker.bundle_path,
                                                 worker.fetched_bundle.get()));
}
}  // namespace

// Also runs for a moved-from worker, whose runtime pointer is null, so only the admission is reset
// then.
IsolatedWorker::~IsolatedWorker() { shutdown(); }

void IsolatedWorker::shutdown() {
  if (runtime) {
    runtime->shutdown();
    runtime.reset();
  }
  // Released last: given back earlier, the place could admit another isolate while this one's
  // thread was still running. A second call finds nothing left to end.
  admission.reset();
}

Task<ServerResult<void>> IsolatedWorker::prepare() const {
  if (!runtime) co_return Err(ServerError::internal("Runtime already shut down"));
  auto& executor = runtime->executor();
  // Filled by exactly one branch, so a single check below covers all three ways of loading.
  std::optional<common::Result<void, runtime::types::RuntimeError>> result;
  if (use_snapshot) {
    if (!snapshot) co_return Err(ServerError::internal("Snapshot data missing"));
    result.emplace(co_await executor.prepare_snapshot(tenant_id, snapshot));
  } else if (fetched_bundle) {
    // Copies the text, because the buffer behind fetched_bundle is const and shared with other
    // requests.
    result.emplace(
        co_await executor.prepare_code(tenant_id, bundle_path, std::string(*fetched_bundle)));
  } else {
    result.emplace(co_await executor.prepare_file(tenant_id, bundle_path));
  }
  // Why the code did not load, with the limit's value or its place in the bundle file.
  if (!result->ok())
    co_return Err(ServerError::runtime(
        failure_log::cause(result->error(), executor.config(), bundle_path, fetched_bundle.get())));
  co_return ServerResult<void>();
}

Task<ServerResult<StreamingHttpResponse>> IsolatedWorker::execute_streaming(
    HttpRequest request) const {
  if (!runtime) co_return Err(ServerError::internal("Runtime already shut down"));
  if (use_snapshot) {
    log()->info("IsolatedWorker: Executing streaming request with snapshot for tenant: {}",
                tenant_id);
    if (!snapshot) {
      log()->error("IsolatedWorker: Snapshot data missing!");
      co_return Err(ServerError::internal("Snapshot data missing"));
    }
    log()->info("IsolatedWorker: Snapshot data available, size: {} bytes", snapshot->size());
    const failure_log::RequestFacts facts = facts_of(request);
    // The bytes are shared with every request of the server, never copied.
    auto result =
        co_await runtime->execute_streaming_with_snapshot(tenant_id, snapshot, std::move(request));
    // The snapshot path ends in this block either way; a failed snapshot run does not fall back to
    // the bundle.
    if (!result.ok()) {
      report(facts, result.error(), *this);
      log()->error("IsolatedWorker: Snapshot streaming execution failed: {}",
                   result.error().to_string());
      co_return Err(ServerError::runtime(result.error().to_string()));
    }
    // The body may still be streaming after this return, so the worker has to outlive it:
    // isolate_operation goes on driving the runtime and calls shutdown() only afterwards.
    co_return std::move(result).value();
  }
  std::optional<common::Result<StreamingHttpResponse, runtime::types::RuntimeError>> result;
  const failure_log::RequestFacts facts = facts_of(request);
  if (fetched_bundle) {
    log()->info(
        "IsolatedWorker: Executing streaming request with JavaScript bundle from S3 for tenant: {}",
        tenant_id);
    // The fetched bytes go to the runtime directly: no file is written for them.
    result.emplace(co_await runtime->execute_streaming_code(tenant_id, bundle_path,
                                                            std::string(*fetched_bundle),
                                                            std::move(request)));
  } else {
    log()->info("IsolatedWorker: Executing streaming request with JavaScript file for tenant: {}",
                tenant_id);
    result.emplace(co_await runtime->execute_streaming(tenant_id, bundle_path, std::move(request)));
  }
  // The explained cause goes to the failure log through report(), while the caller gets the
  // error's plain text.
  if (!result->ok()) {
    report(facts, result->error(), *this);
    log()->error("IsolatedWorker: JavaScript streaming execution failed: {}",
                 result->error().to_string());
    co_return Err(ServerError::runtime(result->error().to_string()));
  }
  co_return std::move(*result).value();
}

}  // namespace request_service::isolated_worker
