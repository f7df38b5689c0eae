// The outbound fetch op: turns the script's url and options into an HttpClient exchange and the
// response into the fetch result; writes the op's diagnostic lines to standard error.
// op_fetch runs on the isolate's thread; the exchange itself runs on the client's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"
#include "runtime/ops/web_apis/fetch_client.hpp"

namespace runtime::ops::web_apis {

// Op-state entry a worker may put to bound fetches that give no time limit of their own
// (e.g. with its wall-time limit). Without it the default applies.
// Largest response body a fetch takes unless its worker sets a lower bound (the tenant's memory
// limit).
inline constexpr std::uint64_t kDefaultFetchMaxBodyBytes = std::uint64_t{256} << 20;

struct FetchSettings {
  std::chrono::milliseconds default_timeout = kDefaultFetchTimeout;
  // Bound of every response body (FetchRequest::max_body_bytes); 0: none.
  std::uint64_t max_body_bytes = kDefaultFetchMaxBodyBytes;
};

// The op's debug switch: "BRISENDAL_DEBUG_FETCH" is "1" or "true" in any letter case.
bool fetch_debug_enabled();

// The URL as diagnostics show it: scheme, host, port and path; user info, query and fragment
// are left out.
std::string redact_url(std::string_view url);

// The request method: a string upper-cased (full Unicode rules); anything else, or a result
// that is no valid method token, is "GET".
std::string normalize_method(const common::Json& method);

struct PreparedFetch {
  FetchRequest request;
  bool debug = false;
};

// Steps before sending: debug switch and opening line, absolute-URL test, method, headers
// (lower-case; "host" and "content-length" skipped), time limit, base64 body.
common::Result<PreparedFetch, host::OpError> prepare_fetch(const std::string& url,
                                                          const common::Json& options,
                                                          const FetchSettings& settings);

// The fetch result {body, status, statusText, headers, headerList}, and the closing debug line
// when the switch is on. `headers` maps each lower-case name to its last value; `headerList`
// keeps every line in order (several "set-cookie" lines). Values with bytes outside visible
// ASCII and tab are left out.
common::Json fetch_result(bool debug, std::string_view url, const FetchResponse& response);

// Op body: op_fetch(url, options) -> promise of the fetch result.
host::AsyncOpResult op_fetch(host::OpCall& call);

}  // namespace runtime::ops::web_apis
