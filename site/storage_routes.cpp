#include "site/storage_routes.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/http/router.hpp"
#include "platform/storage/gathered_chunks.hpp"
#include "platform/storage/object_body.hpp"
#include "platform/storage/storage.hpp"
#include "platform/unicode.hpp"
#include "site/error_reply.hpp"
#include "site/storage_api.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace site::storage_routes {

using common::Json;
using common::async::Task;
using common::http::HttpError;
using common::http::Reply;
using common::http::Request;
using Platform = platform::platform::PlatformServices::Ptr;
namespace api = storage_api;
namespace storage = platform::storage;

namespace {

// The console lines of the storage routes, on standard output.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print("[Preview Storage] {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

// What is shown of an upload token: a fingerprint that cannot be redeemed.
std::string token_fingerprint(std::string_view token) {
  return "[redacted:" + common::digest::sha256_hex(token).substr(0, 8) + "]";
}

Reply error_reply(const api::ServerError& e) { return site::error::to_reply(e); }

Reply json_error(unsigned status, std::string message) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return Reply::json(status, body);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string media_type_of(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  std::string out;
  for (char c : t)
    if (c != ' ' && c != '\t') out.push_back(ascii_lower(c));
  return out;
}

// "application/json" or any "+json" type.
bool is_json_type(std::string_view content_type) {
  std::string t = media_type_of(content_type);
  return t == "application/json" || (t.starts_with("application/") && t.ends_with("+json"));
}

bool is_tchar(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The lower-cased "type/subtype" of a content type that is exactly one media type with valid
// parameters; nullopt for anything else (a list, a bare word, stray characters).
std::optional<std::string> single_media_type(std::string_view ct) {
  std::size_t i = 0;
  auto token = [&] {
    std::size_t start = i;
    while (i < ct.size() && is_tchar(ct[i])) ++i;
    return ct.substr(start, i - start);
  };
  auto ows = [&] {
    while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) ++i;
  };
  ows();
  std::string_view type = token();
  if (type.empty() || i >= ct.size() || ct[i] != '/') return std::nullopt;
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return std::nullopt;
  ows();
  while (i < ct.size()) {
    if (ct[i] != ';') return std::nullopt;
    ++i;
    ows();
    if (token().empty() || i >= ct.size() || ct[i] != '=') return std::nullopt;
    ++i;
    if (i < ct.size() && ct[i] == '"') {
      for (++i;; ++i) {
        if (i >= ct.size()) return std::nullopt;
        if (ct[i] == '\\') {
          ++i;
          continue;
        }
        if (ct[i] == '"') break;
      }
      ++i;
    } else if (token().empty()) {
      return std::nullopt;
    }
    ows();
  }
  std::string out;
  for (char c : type) out.push_back(ascii_lower(c));
  out.push_back('/');
  for (char c : subtype) out.push_back(ascii_lower(c));
  return out;
}

// Types a browser would run script in when shown inline.
bool is_active_content(std::string_view t) {
  return t == "text/html" || t == "application/xhtml+xml" || t == "image/svg+xml" || t == "text/xml" ||
         t == "application/xml" || t == "text/xsl" || t.ends_with("+xml") || t == "text/javascript" ||
         t == "application/javascript" || t == "application/ecmascript" || t == "text/ecmascript" ||
         t == "application/x-shockwave-flash" || t == "application/pdf" || t == "multipart/x-mixed-replace" ||
         t == "text/cache-manifest" || t == "application/wasm";
}

bool is_header_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 ? b != '\t' : b == 0x7F;
  });
}

// RFC 6266: a plain fallback name (quotes, backslashes and non-ASCII replaced) and the exact name
// percent-encoded as UTF-8.
std::string content_disposition(bool attachment, const std::optional<std::string>& filename) {
  std::string out = attachment ? "attachment" : "inline";
  if (!filename) return out;
  std::string plain;
  std::string encoded;
  for (char c : *filename) {
    auto b = static_cast<unsigned char>(c);
    plain.push_back((b < 0x20 || b > 0x7E || c == '"' || c == '\\') ? '_' : c);
    bool attr_char = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                     std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (attr_char) {
      encoded.push_back(c);
    } else {
      encoded += fmt::format("%{:02X}", b);
    }
  }
  out += "; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
  return out;
}

// The request's host as its Origin header would name it.
bool same_origin(std::string_view origin, std::optional<std::string_view> host) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || !host) return false;
  std::string_view authority = origin.substr(sep + 3);
  return std::equal(authority.begin(), authority.end(), host->begin(), host->end(),
                    [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// A request a browser sent from a page of another origin (it carries that page's Origin, or is
// marked cross-site).
bool from_another_site(const Request& req) {
  if (auto origin = req.header("origin")) return !same_origin(*origin, req.header("host"));
  auto site = req.header("sec-fetch-site");
  return site && *site == "cross-site";
}

// A failure answer of these routes: it may repeat parts of the request, so it is never read as
// anything but what it says.
Reply& no_sniff(Reply& reply) {
  if (reply.status() >= 400) reply.set_header("x-content-type-options", "nosniff");
  return reply;
}

// Wraps a handler with the host and cross-origin refusals. Only this machine's names reach the
// storage API: a page of another site that rebinds its own name to this address names that host.
common::http::Handler guarded(common::http::Handler handler) {
  return [handler = std::move(handler)](Request& req) -> Task<Reply> {
    Reply reply;
    auto host = req.header("host");
    if (host && !common::http::is_loopback_host(*host)) {
      reply = json_error(403, "Storage requests must name this machine as their host (localhost, 127.0.0.1 or [::1])");
    } else if (from_another_site(req)) {
      reply = json_error(403, "Cross-origin requests are not allowed");
    } else {
      reply = co_await handler(req);
    }
    co_return std::move(no_sniff(reply));
  };
}

// The JSON text of a record route's body, or the HTTP refusal (415, 413, 400).
Task<common::Result<std::string, HttpError>> read_json_text(Request& req) {
  auto ct = req.header("content-type");
  if (!ct || !is_json_type(*ct)) co_return common::Err(HttpError::unsupported_media_type("application/json"));
  co_return co_await req.read_body();
}

Reply read_refusal(const api::ReadError& e) {
  return Reply::from_error(e.not_json ? HttpError::invalid_json(e.message) : HttpError::unprocessable(e.message));
}

std::string printable(std::string_view key) { return platform::unicode::escape_control(key); }

// Status of a failed token upload: unknown or used token 404, expired 410, too large 413.
unsigned token_failure_status(const platform::error::PlatformError& e) {
  const auto* s = e.as<platform::error::PlatformError::Storage>();
  if (s == nullptr) return 500;
  if (s->text.starts_with("Invalid or expired token: ")) return 404;
  if (s->text.starts_with("Token expired: ")) return 410;
  if (s->text.starts_with("File size ") && s->text.find(" exceeds limit ") != std::string::npos) return 413;
  return 500;
}

std::string redact(std::string text, std::string_view token) {
  if (token.empty()) return text;
  std::string shown = token_fingerprint(token);
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + shown.size())) {
    text.replace(at, token.size(), shown);
  }
  return text;
}

Task<Reply> upload_url(Platform platform, Request& req) {
  auto text = co_await read_json_text(req);
  if (!text) co_return Reply::from_error(text.error());
  auto record = api::read_generate_upload_url_request(*text);
  if (!record) co_return read_refusal(record.error());
  auto link = co_await api::generate_upload_url(std::move(platform), std::move(record).value());
  if (!link) co_return error_reply(link.error());
  co_return Reply::json(200, link->to_json());
}

Task<Reply> upload(Platform platform, Request& req) {
  auto text = co_await read_json_text(req);
  if (!text) co_return Reply::from_error(text.error());
  // The record's data stays in the body text, which outlives the write that decodes it.
  auto record = api::read_upload_record(*text);
  if (!record) co_return read_refusal(record.error());
  auto stored = co_await api::upload_record(std::move(platform), std::move(record).value());
  if (!stored) co_return error_reply(stored.error());
  co_return Reply::empty(201);
}

Task<Reply> upload_with_token(Platform platform, Request& req) {
  std::string token(req.param("token").value_or(""));
  std::string shown = token_fingerprint(token);
  if (!platform || !platform->storage) co_return json_error(500, "Upload failed: storage is not configured");
  auto failed = [&](const platform::error::PlatformError& e) {
    std::string message = redact(e.to_string(), token);
    say("Token upload failed: {}: {}", shown, message);
    return json_error(token_failure_status(e), "Upload failed: " + message);
  };
  // The token (and a declared length) is checked before any of the body is read: a client that
  // waits for "100 Continue" hears the refusal instead.
  auto claim = platform->storage->claim_upload(token, req.content_length());
  if (!claim) co_return failed(claim.error());
  std::optional<HttpError> read_error;
  auto body = std::make_unique<storage::GatheredChunks<Request, HttpError>>(
      req, [&read_error](HttpError e) { read_error = std::move(e); });
  auto stored = co_await platform->storage->redeem_upload(std::move(*claim), std::move(body));
  say("Token upload: token={}, size={} bytes", shown, req.body_bytes_read());
  if (read_error) {
    say("Token upload failed: {}: {}", shown, read_error->message());
    co_return Reply::from_error(*read_error);
  }
  if (!stored) co_return failed(stored.error());
  say("Token upload successful: {} (resolved to tenant-scoped key)", shown);
  Json ok = Json::object();
  ok["success"] = true;
  co_return Reply::json(200, ok);
}

Task<Reply> list(Platform platform, Request& req) {
  auto pairs = req.query_pairs();
  if (!pairs) co_return Reply::from_error(pairs.error());
  auto query = api::read_list_query(*pairs);
  if (!query) co_return Reply::from_error(HttpError::bad_request("Failed to deserialize query string: " + query.error()));
  auto listed = co_await api::list_files(std::move(platform), std::move(query).value());
  if (!listed) co_return error_reply(listed.error());
  co_return Reply::json(200, storage::to_json(*listed));
}

Task<Reply> download(Platform platform, Request& req) {
  std::string key(req.param("key").value_or(""));
  if (!platform || !platform->storage) co_return Reply::text(500, "Failed to get file: storage is not configured");
  // A live download link first; any other path names an object key.
  std::optional<storage::StorageResult<storage::OpenedObject>> object;
  auto linked = co_await platform->storage->open_download(key);
  if (linked) {
    say("Download request for link: {}", token_fingerprint(key));
    object.emplace(std::move(linked));
  } else if (const auto* e = linked.error().as<platform::error::PlatformError::Storage>();
             e != nullptr && e->text.starts_with("Token expired: ")) {
    say("Download request for link: {}: expired", token_fingerprint(key));
    co_return Reply::text(410, "Failed to get file: " + redact(linked.error().to_string(), key));
  } else {
    say("Download request for key: {}", printable(key));
    auto fail = [&](unsigned status, std::string message) {
      say("Download failed for key {}: {}", printable(key), printable(message));
      return Reply::text(status, "Failed to get file: " + printable(message));
    };
    if (auto refusal = api::key_refusal(key, storage::KeyUse::Address)) co_return fail(400, *refusal);
    object.emplace(co_await platform->storage->open(key));
    if (!*object) {
      co_return fail(storage::is_not_found(object->error()) ? 404 : 500, object->error().to_string());
    }
    say("Download successful for key: {}", printable(key));
  }
  if (!*object) co_return Reply::text(500, "Failed to get file: " + printable(object->error().to_string()));

  storage::OpenedObject opened = std::move(**object);
  const auto meta = opened.metadata;
  if (meta.etag && !is_header_safe(*meta.etag)) {
    co_return Reply::text(500, "Failed to build response: invalid header value");
  }
  // Only one well-formed media type that runs no script is shown inline under its own type;
  // anything else (a list of types, HTML, SVG, a malformed value) is a download of plain bytes.
  auto type = single_media_type(meta.content_type);
  bool attachment = !type || is_active_content(*type) || !is_header_safe(meta.content_type);
  std::string content_type = attachment ? std::string("application/octet-stream") : meta.content_type;
  Reply reply = storage::object_reply(200, std::move(opened), content_type);
  reply.header("X-Content-Type-Options", "nosniff");
  if (attachment || meta.filename) reply.header("Content-Disposition", content_disposition(attachment, meta.filename));
  if (meta.etag) reply.header("ETag", *meta.etag);
  co_return reply;
}

Task<Reply> metadata(Platform platform, Request& req) {
  auto meta = co_await api::get_file_metadata(std::move(platform), std::string(req.param("key").value_or("")));
  if (!meta) co_return error_reply(meta.error());
  co_return Reply::json(200, storage::to_json(*meta));
}

Task<Reply> remove(Platform platform, Request& req) {
  auto removed = co_await api::delete_file(std::move(platform), std::string(req.param("key").value_or("")));
  if (!removed) co_return error_reply(removed.error());
  co_return Reply::empty(204);
}

// A route handler bound to the bundle.
template <Task<Reply> (*F)(Platform, Request&)>
common::http::Handler bind(const Platform& platform) {
  return guarded([platform](Request& req) { return F(platform, req); });
}

}  // namespace

common::http::Router create_storage_routes(Platform platform) {
  common::http::Router router;
  router.post("/upload-url", bind<upload_url>(platform))
      .post("/upload", bind<upload>(platform))
      .put("/upload/*token", bind<upload_with_token>(platform))
      .get("/list", bind<list>(platform))
      .get("/download/*key", bind<download>(platform))
      .del("/delete/*key", bind<remove>(platform))
      .get("/metadata/*key", bind<metadata>(platform))
      .body_limit(api::k_body_limit);
  return router;
}

}  // namespace site::storage_routes
