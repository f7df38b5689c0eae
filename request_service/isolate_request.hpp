// Turns an incoming HTTP request (method, target, header list, body bytes) into the HttpRequest
// handed to an isolate: the absolute URL, the header map and the body classified by content type.
// Thread rule: pure functions over their arguments, callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/http/request.hpp"
#include "common/result.hpp"
#include "runtime/isolate/types.hpp"
#include "site/config.hpp"

namespace request_service::isolate_request {

using runtime::types::Bytes;
using runtime::types::HttpRequest;
// One header line as received: name in any case, value as raw bytes.
using HeaderView = std::pair<std::string_view, std::string_view>;
// The application environment of the platform services (where "ORIGIN" is looked up).
using EnvMap = std::map<std::string, std::string>;

// Public origin of the application: scheme "http" or "https" and the host, with ":port" only
// when the port is not the scheme's default.
struct Origin {
  std::string scheme;
  std::string host;
  bool operator==(const Origin&) const = default;
};

struct BuildSettings {
  // A proxy in front of the server sets "x-forwarded-proto" and "x-forwarded-host" (and strips
  // any a client sent). Off: those headers are ignored, since any client can send them.
  bool trust_forwarded_headers = false;

  // Trusts the forwarded headers when the security settings name a trusted proxy's header.
  static BuildSettings from(const site::config::SecurityConfig& security) {
    return BuildSettings{security.trusted_proxy_header.has_value()};
  }
};

// Host to use when a request names none.
inline constexpr std::string_view k_default_host = "localhost:3000";

// Reads an "ORIGIN" value: an absolute http or https URL with a host. Its path, query and
// fragment play no part. The error says what is wrong with the value.
common::Result<Origin, std::string> parse_origin(std::string_view value);

// Start-up check of the environment's "ORIGIN": nothing when it is absent or usable, else the
// message to report (a value such as "localhost:5173" would otherwise name a scheme
// "localhost").
std::optional<std::string> check_origin(const std::optional<EnvMap>& environment);

// The absolute URL of a request: scheme "://" host, then the target's path and query as received
// ("/" for a target without a path; bytes outside visible ASCII percent-encoded). Scheme and host come from a usable "ORIGIN", else (when
// trusted) from the forwarded headers, else "http" and the "host" header (k_default_host when it
// is missing or not a valid host).
std::string build_url(const std::optional<EnvMap>& environment, std::string_view target,
                      std::span<const HeaderView> headers, const BuildSettings& settings);

// Lower-case names, each with its values joined in arrival order (", ", and "; " for cookie).
// Values made only of bytes below 0x80 are copied as they are; others keep every byte as the
// code point of the same number (as JavaScript sees raw header bytes), written in UTF-8.
runtime::types::HeaderMap build_header_map(std::span<const HeaderView> headers);

// Fills `raw_body` with the body bytes, moved, not copied: every non-empty body reaches the
// isolate once, as its bytes, and its Request object decodes them (text, JSON, form data) only
// when the application asks. `body` stays absent; an empty body gives neither. A multipart body
// (`content_type`, the first "content-type" value, names multipart/form-data) is logged at DEBUG.
void classify_body(std::string_view content_type, Bytes body, HttpRequest& request);
void classify_body(std::string_view content_type, std::string_view body, HttpRequest& request);

// The whole record from a request whose body was read beforehand under the server's size limit.
HttpRequest build_http_request(std::string_view method, std::string_view target,
                               std::span<const HeaderView> headers, Bytes body,
                               const std::optional<EnvMap>& environment, const BuildSettings& settings);
HttpRequest build_http_request(std::string_view method, std::string_view target,
                               std::span<const HeaderView> headers, std::string_view body,
                               const std::optional<EnvMap>& environment, const BuildSettings& settings);

// The whole record from an HTTP request: its body is read first, under the request's body limit
// and the process's budget of bodies in memory (Request::read_body_bytes: 413, 408, 503, or
// BodyRead when the client fails or leaves). Nothing else is started before the body is in.
common::async::Task<common::Result<HttpRequest, common::http::HttpError>> build_http_request(
    common::http::Request& request, const std::optional<EnvMap>& environment, const BuildSettings& settings);

}  // namespace request_service::isolate_request
