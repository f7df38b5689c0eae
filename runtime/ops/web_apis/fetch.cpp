/*
 * Prepares an outgoing fetch from script options and shapes the response for the script, logging
 * both ends to standard error. prepare_fetch validates the URL and fills a request with method,
 * headers, body and limits; fetch_result later builds the JSON answer. The debug flag is read once
 * in prepare_fetch and stored in its result, while fetch_result takes the flag as an argument.
 * Logged URLs pass through redact_url first.
 */
#include "runtime/ops/web_apis/fetch.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/base64.hpp"
#include "common/log.hpp"

namespace runtime::ops::web_apis {

namespace {

using host::OpError;

// The newline joins the text before the single fwrite, so line and ending go out in one call.
void write_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which bytes above 0x7F would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_method_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kExtra.find(c) != std::string_view::npos;
  });
}

// An empty value passes. Control characters other than tab, and bytes from 0x7F up, make the value
// fail.
bool visible_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

// The options as the BEGIN line shows them: credential header values and the body hidden.
common::Json redacted_options(const common::Json& options) {
  // Works on a copy, because the caller still needs the real headers and body to build the
  // request.
  common::Json shown = options;
  if (!shown.is_object()) return shown;
  if (auto h = shown.find("headers"); h != shown.end() && h->is_object()) {
    for (auto& [name, value] : h->items()) {
      if (common::log::is_credential_header(name)) value = "[redacted]";
    }
  }
  if (auto b = shown.find("body"); b != shown.end() && b->is_string()) *b = "[redacted]";
  return shown;
}

// No value means "use the default", which is also the answer for negative, fractional and
// non-numeric input: 1500.0 gives 1500 ms, 1500.5 gives none. Zero is a valid limit and does not
// fall back.
std::optional<std::chrono::milliseconds> time_limit(const common::Json& options) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find("timeoutMs");
  if (it == options.end()) return std::nullopt;
  if (it->is_number_unsigned()) return std::chrono::milliseconds(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return std::chrono::milliseconds(v);
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < 0 || v != std::floor(v)) return std::nullopt;
    // Anything near the top of the range is as good as no limit at all.
    constexpr double kMax = 1e15;
    // Capping before the cast keeps the double within the range of int64.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(v, kMax)));
  }
  return std::nullopt;
}

}  // namespace

bool fetch_debug_enabled() {
  const char* v = std::getenv("BRISENDAL_DEBUG_FETCH");
  if (!v) return false;
  const std::string_view s(v);
  return s == "1" || ascii_lower(s) == "true";
}

// Keeps scheme, host and path; drops user info, query and fragment. Text without "://" loses only
// what follows the first "?" or "#".
std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    // The authority is cut off first, so an "@" in the path is not taken for user info. Within it
    // the last "@" counts: "a@b:c@h" becomes "h".
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    out.append(authority);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

std::string normalize_method(const common::Json& method) {
  if (!method.is_string()) return "GET";
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(method.get_ref<const std::string&>());
  // The root locale keeps the mapping independent of the process locale; under Turkish rules "i"
  // would not become a plain "I".
  u.toUpper(icu::Locale::getRoot());
  std::string upper;
  u.toUTF8String(upper);
  // Checked after upper-casing: "patch" gives "PATCH", while an empty name or one with a space
  // falls back to "GET".
  return is_method_token(upper) ? upper : "GET";
}

common::Result<PreparedFetch, OpError> prepare_fetch(const std::string& url,
                                                    const common::Json& options,
                                                    const FetchSettings& settings) {
  PreparedFetch out;
  out.debug = fetch_debug_enabled();
  if (out.debug) {
    write_line("[op_fetch] BEGIN url=" + redact_url(url) +
               " raw_options=" + common::json_dump(redacted_options(options)));
  } else {
    write_line("[op_fetch] Fetching URL: " + redact_url(url));
  }
  // The comparison is case-sensitive, so a scheme in capitals is refused as not absolute.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    write_line("[op_fetch] ERROR: URL is not absolute: " + redact_url(url));
    return common::Err(OpError::invalid_input("URL must be absolute, got: " + url));
  }

  FetchRequest& req = out.request;
  req.url = url;
  req.method = normalize_method(options.is_object() && options.contains("method")
                                    ? options["method"]
                                    : common::Json());
  if (options.is_object()) {
    if (auto h = options.find("headers"); h != options.end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        // Headers that are not strings are skipped without failing the fetch. Names are lowered
        // before the comparison, so "Host" is dropped just like "host".
        if (!value.is_string()) continue;
        std::string lower = ascii_lower(name);
        if (lower == "content-length" || lower == "host") continue;
        req.headers.emplace_back(std::move(lower), value.get<std::string>());
      }
    }
    // The body travels as base64 text; a body of another type is ignored and leaves the request
    // body as it was.
    if (auto b = options.find("body"); b != options.end() && b->is_string()) {
      auto bytes = common::base64::decode(b->get_ref<const std::string&>());
      if (!bytes.ok())
        return common::Err(OpError::invalid_input("Invalid base64 request body: " + bytes.error()));
      req.body = std::move(bytes).value();
    }
  }
  req.timeout = time_limit(options).value_or(settings.default_timeout);
  req.max_body_bytes = settings.max_body_bytes;
  return out;
}

common::Json fetch_result(bool debug, std::string_view url, const FetchResponse& response) {
  common::Json headers = common::Json::object();
  common::Json list = common::Json::array();
  for (const auto& [name, value] : response.headers) {
    // A value that is not printable ASCII is left out of both header forms.
    if (!visible_value(value)) continue;
    std::string lower = ascii_lower(name);
    // Assignment keeps the last value of a repeated name, while the list keeps them all in order:
    // two set-cookie lines give one entry in the object and two in the list.
    headers[lower] = value;
    list.push_back(common::Json::array({lower, value}));
  }
  // Encoded before logging because the END line reports the encoded length; 3 body bytes count as
  // 4.
  std::string body = common::base64::encode(response.body);

  if (debug) {
    std::string shown = "{";
    bool first = true;
    for (const auto& [name, value] : headers.items()) {
      if (!first) shown += ", ";
      first = false;
      // Names come from the server as bytes: shown with U+FFFD for invalid UTF-8, never thrown.
      shown += common::json_dump(common::Json(name)) + ": " +
               common::json_dump(common::Json(std::string(common::log::redact_header(
                   name, value.get_ref<const std::string&>()))));
    }
    shown += "}";
    write_line("[op_fetch] END url=" + redact_url(url) +
               " status=" + std::to_string(response.status) +
               " ms=" + std::to_string(response.head_elapsed.count()) + " headers=" + shown +
               " body_b64_len=" + std::to_string(body.size()));
  }

  common::Json out = common::Json::object();
  // The moves must stay below the debug block, which still reads the body size and the headers.
  out["body"] = std::move(body);
  out["status"] = response.status;
  out["statusText"] = std::string(reason_phrase(response.status));
  out["headers"] = std::move(headers);
  out["headerList"] = std::move(list);
  return out;
}

}  // namespace runtime::ops::web_apis
