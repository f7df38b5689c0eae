// CodeRuntime: the facade through which the request service runs tenant code; built per request,
// it owns one RuntimeExecutor. Its operations may run concurrently on the request's scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/isolate/platform_services.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/executor.hpp"
#include "runtime/workers/runtime_config.hpp"

namespace runtime {

class CodeRuntime {
 public:
  static common::Result<std::unique_ptr<CodeRuntime>, types::RuntimeError> create(
      RuntimeConfig config);
  static common::Result<std::unique_ptr<CodeRuntime>, types::RuntimeError> new_with_services(
      RuntimeConfig config, platform_services::PlatformServicesPtr services);

  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming(std::string tenant_id, std::string bundle_path, types::HttpRequest request);
  // The bundle's bytes in hand; `bundle_name` stands for its path (errors, module root).
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming_code(std::string tenant_id, std::string bundle_name, std::string code,
                         types::HttpRequest request);
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming_with_snapshot(std::string tenant_id, std::vector<std::uint8_t> snapshot,
                                  types::HttpRequest request);
  // Shared snapshot bytes, not copied.
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_streaming_with_snapshot(std::string tenant_id, worker::SnapshotBytes snapshot,
                                  types::HttpRequest request);
  // Keeps the response's worker turning until `stop` fires (or the drive has to end); errors are
  // not reported.
  common::async::Task<void> drive_streaming_until(std::string tenant_id, std::string bundle_path,
                                                  std::shared_ptr<common::async::Notify> stop);

  // Ends the runtime's workers and isolates (each on its own thread); call when its requests are
  // done and their drive loops have returned.
  void shutdown() { executor_->shutdown(); }

  executor::RuntimeExecutor& executor() { return *executor_; }

 private:
  CodeRuntime() = default;
  platform_services::PlatformServicesPtr platform_services_;
  std::unique_ptr<executor::RuntimeExecutor> executor_;
};

}  // namespace runtime
