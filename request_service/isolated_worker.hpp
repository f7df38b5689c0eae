// IsolatedWorker: one request's private runtime and the server code to load into it (snapshot
// bytes, a fetched bundle or a bundle file). Created, used and dropped by its request's task; the
// snapshot and bundle buffers are shared read-only with other requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "request_service/isolate_admission.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/code_runtime.hpp"
#include "site/error.hpp"

namespace request_service::isolated_worker {

using site::error::ServerError;
using site::error::ServerResult;
using SnapshotBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using BundleBytes = std::shared_ptr<const std::string>;

class IsolatedWorker {
 public:
  IsolatedWorker() = default;
  IsolatedWorker(IsolatedWorker&&) noexcept = default;
  IsolatedWorker& operator=(IsolatedWorker&&) noexcept = default;
  // Shuts the runtime down if shutdown() was not called.
  ~IsolatedWorker();

  // Runs the request in this worker's runtime, from the snapshot when use_snapshot is set, else
  // from the fetched bundle when there is one, else from bundle_path; returns the head and body
  // channel as soon as the runtime has them. Called once.
  common::async::Task<ServerResult<runtime::types::StreamingHttpResponse>> execute_streaming(
      runtime::types::HttpRequest request) const;

  // Loads, before the request arrives, what execute_streaming will run (the same choice of
  // snapshot, fetched bundle or file) into a fresh isolate of this worker's runtime, which
  // execute_streaming then uses. Runs no request code. Called at most once, before
  // execute_streaming.
  common::async::Task<ServerResult<void>> prepare() const;

  // Ends the runtime's worker thread and isolate, then gives back the admission place.
  void shutdown();

  std::string tenant_id;
  std::string bundle_path;
  std::unique_ptr<runtime::CodeRuntime> runtime;
  SnapshotBytes snapshot;
  BundleBytes fetched_bundle;
  bool use_snapshot = false;
  // The place this request holds among the isolates running at once, if admission applies.
  std::optional<isolate_admission::Admitted> admission;
};

}  // namespace request_service::isolated_worker
