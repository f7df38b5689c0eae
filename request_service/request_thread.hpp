// The road of a dynamic or function request through a per-request isolate: admission, a fresh
// runtime, execution, the head handed back over a one-slot channel, and the drive loop that keeps
// the isolate turning while its body streams. Each request's operation runs on a strand of its own
// on the job's executor (else the caller's); the isolate runs on its worker's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "platform/platform.hpp"
#include "request_service/runtime_pool.hpp"
#include "runtime/isolate/types.hpp"
#include "site/error.hpp"

namespace request_service::request_thread {

enum class Route { Dynamic, Function };

struct IsolateJob {
  Route route = Route::Dynamic;
  std::string request_id;  // names the request in logs and error answers
  std::string tenant_id;
  runtime::types::HttpRequest request;
  // The service's pool (dynamic route) or one built for this request (function route).
  std::shared_ptr<const runtime_pool::RuntimePool> pool;
  platform::platform::PlatformServices::Ptr platform;  // may be null
  // Where the operation runs and isolates are prepared ahead: both outlive the request, so a
  // caller whose executor ends with its connection names a longer-lived one. Unset: the caller's.
  std::optional<boost::asio::any_io_executor> executor;
};

// Starts the job's operation and waits for its response head: the isolate's head, an error head
// (500, text/plain) when the execution failed, or 503 with Retry-After when no isolate place came
// free in time. Internal "stream head channel closed" when the operation ended without a head
// (the runtime could not be prepared). The body keeps streaming after this returns; the
// operation drops the runtime once the script has closed its stream, the client has gone or the
// time limit has passed.
common::async::Task<site::error::ServerResult<runtime::types::StreamingHttpResponse>> run_in_isolate(
    IsolateJob job);

// Error heads: a 500 (function route: a generic message naming the request id) and a 503.
runtime::types::StreamingHttpResponse execution_error_head(Route route,
                                                           const std::string& request_id);
runtime::types::StreamingHttpResponse overloaded_head();
// The answer to a request its tenant's admission refused: 429 {"error":"Rate limit exceeded"}
// with Retry-After over the rate, else (wait line full or wait too long) the 503 above.
runtime::types::StreamingHttpResponse refused_head(const runtime::concurrency::ConcurrencyError& error);

}  // namespace request_service::request_thread
