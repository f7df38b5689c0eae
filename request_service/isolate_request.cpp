/*
 * Turns an incoming HTTP request into the HttpRequest an isolate gets: an absolute URL, one map of
 * merged headers and the raw body. The coroutine reads the body, then calls the overload that puts
 * the parts together with build_url, build_header_map and classify_body. An ORIGIN in the
 * environment that parses settles scheme and host; otherwise they come from the headers, the
 * forwarded ones only when the settings trust them. check_origin and build_url both judge ORIGIN
 * by parse_origin: the first reports a bad value, the second passes over it.
 */
#include "request_service/isolate_request.hpp"

#include <algorithm>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/unicode.hpp"
#include "runtime/ops/web_apis/url_parser.hpp"

// GCC 12 inlines the frame allocation of the coroutine below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace request_service::isolate_request {

namespace url_parser = runtime::ops::web_apis::url_parser;

namespace {

// Touches only A to Z and does not depend on the locale, so bytes above 0x7F stay as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Every byte a tab or visible ASCII (or a space).
bool is_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The first match wins and later headers of the same name are ignored. The result views the
// caller's header data.
std::optional<std::string_view> first_header(std::span<const HeaderView> headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first element of a comma-separated header value, without surrounding blanks.
std::string_view first_element(std::string_view v) { return trim(v.substr(0, v.find(','))); }

std::string host_with_port(const url_parser::Url& url) {
  std::string host = url.host;
  if (url.port) host += ":" + std::to_string(*url.port);
  return host;
}

// A "host" (or forwarded host) value that names exactly one host and optional port, in its
// normalised form; nullopt for anything else (a path, user info, blanks, control bytes).
std::optional<std::string> normalise_host(std::string_view scheme, std::string_view value) {
  if (value.empty() || !is_text(value)) return std::nullopt;
  if (value.find_first_of("/?#@\\ \t") != std::string_view::npos) return std::nullopt;
  std::string input;
  input.reserve(scheme.size() + 3 + value.size());
  input.append(scheme).append("://").append(value);
  auto url = url_parser::parse(input);
  if (!url || !url->has_host || url->host.empty()) return std::nullopt;
  return host_with_port(*url);
}

// The request target's path and query: origin form as it is, absolute form from its path,
// authority form and "*" as "/".
std::string_view path_and_query(std::string_view target) {
  if (target.starts_with('/')) return target;
  auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos) {
    auto slash = target.find('/', scheme_end + 3);
    if (slash != std::string_view::npos) return target.substr(slash);
  }
  return "/";
}

// Each byte as the code point of the same number, in UTF-8.
std::string isomorphic_decode(std::string_view v) {
  std::string out;
  // A byte becomes at most two bytes of UTF-8: E9 is written as C3 A9.
  out.reserve(v.size() * 2);
  // The cast to unsigned comes first; where char is signed, E9 would otherwise turn into a huge
  // code point.
  for (char c : v) platform::unicode::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

bool is_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

common::Result<Origin, std::string> parse_origin(std::string_view value) {
  auto url = url_parser::parse(value);
  if (!url) return common::Err("ORIGIN \"" + std::string(value) + "\" is not a URL (" +
                               std::string(url.error().message()) + ")");
  if (url->scheme != "http" && url->scheme != "https")
    return common::Err("ORIGIN \"" + std::string(value) + "\" must begin with http:// or https://");
  if (!url->has_host || url->host.empty())
    return common::Err("ORIGIN \"" + std::string(value) + "\" names no host");
  return Origin{url->scheme, host_with_port(*url)};
}

std::optional<std::string> check_origin(const std::optional<EnvMap>& environment) {
  // nullopt means there is nothing to complain of, which includes a missing environment and one
  // without ORIGIN.
  if (!environment) return std::nullopt;
  auto it = environment->find("ORIGIN");
  if (it == environment->end()) return std::nullopt;
  auto origin = parse_origin(it->second);
  if (!origin) return origin.error();
  return std::nullopt;
}

std::string build_url(const std::optional<EnvMap>& environment, std::string_view target,
                      std::span<const HeaderView> headers, const BuildSettings& settings) {
  std::string scheme;
  std::string host;
  if (environment) {
    if (auto it = environment->find("ORIGIN"); it != environment->end()) {
      if (auto origin = parse_origin(it->second)) {
        scheme = std::move(origin->scheme);
        host = std::move(origin->host);
      }
    }
  }
  // An empty scheme means that no ORIGIN was set or that it did not parse. parse_origin gives
  // scheme and host together, so neither is ever mixed with one from the headers.
  if (scheme.empty()) {
    scheme = "http";
    if (settings.trust_forwarded_headers) {
      if (auto proto = first_header(headers, "x-forwarded-proto")) {
        std::string p = lower(first_element(*proto));
        // "HTTPS, http" gives "https". Another scheme is ignored and "http" stays.
        if (p == "http" || p == "https") scheme = std::move(p);
      }
      if (auto fh = first_header(headers, "x-forwarded-host"))
        if (auto h = normalise_host(scheme, first_element(*fh))) host = std::move(*h);
    }
    if (host.empty()) {
      // Reached when there is no forwarded host, when it is not trusted or when normalise_host
      // refused it. The scheme must be settled by now, as the host is parsed under it.
      if (auto h = first_header(headers, "host")) {
        if (auto n = normalise_host(scheme, *h)) host = std::move(*n);
      }
    }
    if (host.empty()) host = k_default_host;
  }
  std::string_view path = path_and_query(target);
  std::string url;
  url.reserve(scheme.size() + 3 + host.size() + path.size());
  url.append(scheme).append("://").append(host);
  // Bytes a URL cannot carry as they are (controls, blanks, anything above 0x7E) are
  // percent-encoded, so the application sees exactly the bytes the client sent.
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    // '%' lies in this range, so escapes the client sent are not encoded twice: "/a%20b" stays as
    // it is, while a blank becomes "%20" and the byte C3 becomes "%C3".
    if (b > 0x20 && b < 0x7F) {
      url.push_back(c);
    } else {
      static constexpr char k_hex[] = "0123456789ABCDEF";
      url.push_back('%');
      url.push_back(k_hex[b >> 4]);
      url.push_back(k_hex[b & 0xF]);
    }
  }
  return url;
}

runtime::types::HeaderMap build_header_map(std::span<const HeaderView> headers) {
  runtime::types::HeaderMap map;
  for (const auto& [name, raw] : headers) {
    // A value with bytes above 0x7F is converted byte by byte, so the map holds valid UTF-8
    // whatever encoding the client used. Plain ASCII would come out unchanged and is just copied.
    std::string value = is_ascii(raw) ? std::string(raw) : isomorphic_decode(raw);
    // The key is in lower case, so "Accept" and "accept" share one entry, and the test for
    // "cookie" below can be an exact one.
    auto [it, fresh] = map.try_emplace(lower(name), std::string());
    if (fresh) {
      it->second = std::move(value);
    } else {
      // Repeated headers are joined in the order they came: "a" and "b" give "a, b". Cookies take
      // "; " instead, the separator used inside a cookie header, since a comma would run two
      // cookies together.
      it->second.append(it->first == "cookie" ? "; " : ", ").append(value);
    }
  }
  return map;
}

void classify_body(std::string_view content_type, Bytes body, HttpRequest& request) {
  // Both fields are cleared first, so a request that is used again does not keep an earlier body.
  // An empty body leaves both unset.
  request.body.reset();
  request.raw_body.reset();
  if (body.empty()) return;
  // The content type decides only whether this line is logged: a body that is not empty goes to
  // raw_body either way, and request.body stays unset.
  if (content_type.find("multipart/form-data") != std::string_view::npos) {
    common::log::get("server_integration")
        ->debug("🔧 [MULTIPART] Detected multipart/form-data, preserving {} bytes as raw_body", body.size());
  }
  request.raw_body = std::move(body);
}

void classify_body(std::string_view content_type, std::string_view body, HttpRequest& request) {
  classify_body(content_type, Bytes(body.begin(), body.end()), request);
}

HttpRequest build_http_request(std::string_view method, std::string_view target,
                               std::span<const HeaderView> headers, Bytes body,
                               const std::optional<EnvMap>& environment, const BuildSettings& settings) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = build_url(environment, target, headers, settings);
  request.headers = build_header_map(headers);
  std::string_view content_type;
  // A value with control or non-ASCII bytes counts as no content type here; the header map built
  // above still carries it.
  if (auto ct = first_header(headers, "content-type"); ct && is_text(*ct)) content_type = *ct;
  classify_body(content_type, std::move(body), request);
  return request;
}

HttpRequest build_http_request(std::string_view method, std::string_view target,
                               std::span<const HeaderView> headers, std::string_view body,
                               const std::optional<EnvMap>& environment, const BuildSettings& settings) {
  // Copies the body into a buffer of its own, which the other overload then moves into the
  // request.
  return build_http_request(method, target, headers, Bytes(body.begin(), body.end()), environment, settings);
}

common::async::Task<common::Result<HttpRequest, common::http::HttpError>> build_http_request(
    common::http::Request& request, const std::optional<EnvMap>& environment, const BuildSettings& settings) {
  // The task holds references to the request, the environment and the settings, so they must
  // outlive it. A failed read ends it with the read's error before anything is built.
  auto body = co_await request.read_body_bytes();
  if (!body) co_return common::Err(std::move(body).error());
  std::vector<HeaderView> headers;
  for (const auto& field : request.headers()) {
    auto name = field.name_string();
    auto value = field.value();
    // Only views of the request's own header fields are collected. They stay valid because nothing
    // below suspends or changes the request before build_http_request has copied what it needs.
    headers.emplace_back(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  co_return build_http_request(request.method(), request.target(), headers, std::move(body).value(), environment,
                               settings);
}

}  // namespace request_service::isolate_request
