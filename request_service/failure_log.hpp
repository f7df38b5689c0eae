// The lines a user reads when the server code fails: a bundle (or snapshot) that does not load,
// found at start, and each request whose isolate failed, with the cause (the limit reached and
// its value, the error's text and its place in the bundle). Never part of a client's answer.
// Any thread; each call writes one whole line at error level.
#pragma once

#include <string>
#include <string_view>

#include "runtime/isolate/types.hpp"
#include "runtime/workers/runtime_config.hpp"

namespace request_service::failure_log {

// The request a failure line names.
struct RequestFacts {
  std::string method;
  std::string url;  // absolute; the line shows its path
  std::string request_id;
};

// Why a request's isolate failed, on one line: "time limit reached (request time limit 2000
// ms): Worker timeout after 2004ms", "memory limit reached (128 MB): ...", else the error's own
// text with places in the bundle shown in `bundle_path`'s file (the bundle's text, when at hand,
// tells its frames from those of the runtime's wrapping).
std::string cause(const runtime::types::RuntimeError& error, const runtime::RuntimeConfig& config,
                  std::string_view bundle_path, const std::string* bundle_text = nullptr);

// True when the runtime has logged this failure with its request already (an exception nothing
// in the request's code caught): no second line is written for it.
bool logged_by_runtime(const runtime::types::RuntimeError& error);

// "❌ Request failed in GET /path (request id req-1, status 500): <cause>".
void request_failed(const RequestFacts& request, unsigned status, std::string_view cause);

// "❌ Server bundle failed to load: <path>: <why>", `why` (a cause as made above) kept on one
// bounded line; dynamic routes then answer 500, static files are served.
void bundle_failed(std::string_view bundle_path, std::string_view why);

}  // namespace request_service::failure_log
