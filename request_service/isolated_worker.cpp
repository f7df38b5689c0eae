#include "request_service/isolated_worker.hpp"

#include "common/log.hpp"

namespace request_service::isolated_worker {

using common::Err;
using common::async::Task;
using runtime::types::HttpRequest;
using runtime::types::StreamingHttpResponse;

namespace {
std::shared_ptr<spdlog::logger> log() { return common::log::get("server_integration::service"); }
}  // namespace

IsolatedWorker::~IsolatedWorker() { shutdown(); }

void IsolatedWorker::shutdown() {
  if (runtime) {
    runtime->shutdown();
    runtime.reset();
  }
  admission.reset();
}

Task<ServerResult<void>> IsolatedWorker::prepare() const {
  if (!runtime) co_return Err(ServerError::internal("Runtime already shut down"));
  auto& executor = runtime->executor();
  std::optional<common::Result<void, runtime::types::RuntimeError>> result;
  if (use_snapshot) {
    if (!snapshot) co_return Err(ServerError::internal("Snapshot data missing"));
    result.emplace(co_await executor.prepare_snapshot(tenant_id, snapshot));
  } else if (fetched_bundle) {
    result.emplace(
        co_await executor.prepare_code(tenant_id, bundle_path, std::string(*fetched_bundle)));
  } else {
    result.emplace(co_await executor.prepare_file(tenant_id, bundle_path));
  }
  if (!result->ok()) co_return Err(ServerError::runtime(result->error().to_string()));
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
    // The bytes are shared with every request of the server, never copied.
    auto result =
        co_await runtime->execute_streaming_with_snapshot(tenant_id, snapshot, std::move(request));
    if (!result.ok()) {
      log()->error("IsolatedWorker: Snapshot streaming execution failed: {}",
                   result.error().to_string());
      co_return Err(ServerError::runtime(result.error().to_string()));
    }
    co_return std::move(result).value();
  }
  std::optional<common::Result<StreamingHttpResponse, runtime::types::RuntimeError>> result;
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
  if (!result->ok()) {
    log()->error("IsolatedWorker: JavaScript streaming execution failed: {}",
                 result->error().to_string());
    co_return Err(ServerError::runtime(result->error().to_string()));
  }
  co_return std::move(*result).value();
}

}  // namespace request_service::isolated_worker
