/*
 * Turns HTTP requests into calls on the storage of the request's tenant, and storage failures into
 * replies. The handlers resolve the tenant's services through scoped_services and answer a refused
 * tenant before touching the storage. Reads share read_failure, which makes a missing object a
 * 404, while the other failures mostly go to refusal_reply. The two ways to write differ in memory
 * use: the multipart upload holds the whole form and checks its fields first, while the PUT passes
 * the body to the storage chunk by chunk and afterwards works out which side failed.
 */
#include "dev_server/storage_routes.hpp"

#include <memory>
#include <variant>
#include <vector>

#include "common/http/multipart.hpp"
#include "platform/storage/gathered_chunks.hpp"
#include "platform/storage/object_body.hpp"
#include "platform/storage/records.hpp"
#include "platform/storage/storage.hpp"
#include "platform/unicode.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dev_server {

using common::Json;
using common::async::Task;
using common::http::HttpError;
using common::http::Reply;
using common::http::Request;
namespace storage = platform::storage;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

Reply stored_reply(std::string key) {
  Json body = Json::object();
  body["success"] = true;
  body["key"] = std::move(key);
  return Reply::json(200, body);
}

// Copied into a string of its own, which the handlers keep in their frames across suspension. A
// missing parameter gives an empty key, not an error.
std::string key_of(const Request& request) { return std::string(request.param("key").value_or("")); }

// A read of an object (or its record) that failed: 404 with the storage's text when nothing is
// stored under the key, as the delete and key-value routes answer; any other failure as usual.
Reply read_failure(std::string_view label, const platform::error::PlatformError& error) {
  // This test comes first because refusal_reply is meant for the failures that are left once
  // "nothing stored" is ruled out.
  if (!storage::is_not_found(error)) return refusal_reply(label, error);
  std::string text = shown(error.to_string());
  logger()->debug("{}: {}", label, text);
  Reply reply = json_error(404, std::move(text));
  // Tells a browser to keep to the declared content type instead of guessing one from the error
  // text.
  reply.header("x-content-type-options", "nosniff");
  return reply;
}

// The visitor is instantiated for every alternative of the backend variant, so a new backend must
// offer config().max_file_size or this stops compiling.
std::uint64_t max_file_size(const storage::Storage& s) {
  return std::visit([](const auto& service) { return service.config().max_file_size; }, s.backend());
}

// Every part of the form, or the HTTP refusal: 400 for a request that is not multipart/form-data
// with a boundary and for a malformed or cut-off form, 413 past the body limit.
Task<common::Result<std::vector<common::http::FormPart>, HttpError>> read_form(Request& request) {
  // Checked before the body is read, so a request of another content type is refused without
  // waiting for its body.
  auto boundary = common::http::multipart_boundary(request.header("content-type").value_or(""));
  if (!boundary) co_return common::Err(std::move(boundary).error());
  auto body = co_await request.read_body();
  if (!body) co_return common::Err(std::move(body).error());
  auto form = common::http::parse_form(*body, std::move(*boundary));
  // The parse result carries parts and error side by side. Looking at the error first keeps parts
  // that came before the break from being returned as a complete form.
  if (form.error) co_return common::Err(std::move(*form.error));
  co_return std::move(form.parts);
}

// The charset parameter of a part's content type names UTF-8 (or nothing).
bool utf8_text_part(const common::http::PartHeaders& part) {
  if (!part.content_type) return true;
  std::string lower;
  // Lowers ASCII letters only, independent of the locale, so that "Charset=UTF-8" matches the
  // lower-case names below.
  for (char c : *part.content_type) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return true;
  // 8 is the length of "charset=". For text/plain; charset="UTF-8"; x=1 the rest is "utf-8"; x=1
  // with its quotes, the cut at the semicolon leaves the quoted name, and the two loops strip it
  // to utf-8. Without a semicolon find gives npos and the whole rest is kept.
  std::string_view charset = std::string_view(lower).substr(at + 8);
  charset = charset.substr(0, charset.find(';'));
  while (!charset.empty() && (charset.back() == ' ' || charset.back() == '"')) charset.remove_suffix(1);
  while (!charset.empty() && charset.front() == '"') charset.remove_prefix(1);
  // ASCII is a subset of UTF-8, so it passes as well. This looks at the declared name alone;
  // storage_upload checks the bytes separately.
  return charset == "utf-8" || charset == "utf8" || charset == "us-ascii";
}

}  // namespace

// storage_get passes this type to the object reply, not the one recorded at upload. As case
// counts, "a.png" is image/png but "a.PNG" falls through to the default.
std::string_view content_type_for_key(std::string_view key) {
  if (key.ends_with(".jpg") || key.ends_with(".jpeg")) return "image/jpeg";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".gif")) return "image/gif";
  if (key.ends_with(".webp")) return "image/webp";
  return kOctetStream;
}

// "a/metadata/metadata" gives "a", "/metadata" gives an empty key, and a bare "metadata" has no
// slash and gives nullopt. The result is a view into the caller's key, which must outlive it.
std::optional<std::string_view> metadata_target(std::string_view key) {
  constexpr std::string_view kSuffix = "/metadata";
  if (!key.ends_with(kSuffix)) return std::nullopt;
  while (key.ends_with(kSuffix)) key.remove_suffix(kSuffix.size());
  return key;
}

Task<Reply> storage_list(const AppState& state, Request& request) {
  auto pairs = request.query_pairs();
  if (!pairs) co_return Reply::from_error(pairs.error());
  const std::string tenant = request_tenant(request);
  std::string prefix;
  std::optional<std::string_view> limit_text;
  // A repeated parameter overwrites the earlier one: "prefix=a&prefix=b" lists under b. The limit
  // is kept as a view of the pair's value, so it is parsed while the pairs are still alive.
  for (const auto& [name, value] : *pairs) {
    if (name == "prefix") prefix = value;
    if (name == "limit") limit_text = value;
  }
  // A limit that does not parse falls back to 100 here, unlike the key-value listing, which
  // answers a bad limit with 422.
  const std::uint64_t limit = parse_unsigned(limit_text).value_or(kDefaultStorageListLimit);
  logger()->debug("STORAGE LIST: tenant={}, prefix={}, limit={}", shown(tenant), shown(prefix), limit);
  auto services = co_await scoped_services(state, tenant);
  if (!services) co_return refusal_reply("STORAGE LIST", services.error());
  auto listed = co_await (*services)->storage->list(std::move(prefix), static_cast<std::size_t>(limit));
  if (!listed) co_return refusal_reply("STORAGE LIST", listed.error());
  co_return Reply::text(200, storage::to_compact_json(*listed), "application/json");
}

Task<Reply> storage_get(const AppState& state, Request& request) {
  const std::string key = key_of(request);
  const std::string tenant = request_tenant(request);
  // Resolved once for both branches, but a refusal is reported inside each, so that it carries the
  // label of the read that was asked for.
  auto services = co_await scoped_services(state, tenant);
  if (auto object_key = metadata_target(key)) {
    logger()->debug("STORAGE GET METADATA: tenant={}, key={}", shown(tenant), shown(*object_key));
    if (!services) co_return refusal_reply("STORAGE GET METADATA", services.error());
    auto meta = co_await (*services)->storage->get_metadata(std::string(*object_key));
    if (!meta) co_return read_failure("STORAGE GET METADATA", meta.error());
    co_return Reply::text(200, storage::to_compact_json(*meta), "application/json");
  }
  logger()->debug("STORAGE GET: tenant={}, key={}", shown(tenant), shown(key));
  if (!services) co_return refusal_reply("STORAGE GET", services.error());
  auto object = co_await (*services)->storage->open(key);
  if (!object) co_return read_failure("STORAGE GET", object.error());
  co_return storage::object_reply(200, std::move(*object), content_type_for_key(key));
}

Task<Reply> storage_upload(const AppState& state, Request& request) {
  // The whole form is read before any field counts: a form that is too long or malformed stores
  // nothing and says why, instead of passing for one without its later parts.
  auto parts = co_await read_form(request);
  if (!parts) co_return Reply::from_error(parts.error());
  const std::string tenant = request_tenant(request);
  logger()->debug("STORAGE UPLOAD: tenant={}", shown(tenant));

  std::optional<std::string> key;
  std::optional<std::string> data;
  std::optional<std::string> content_type;
  std::optional<std::string> filename;
  for (auto& part : *parts) {
    // Stays valid after the data is moved out below, because the move takes part.data and leaves
    // the headers alone.
    const std::string& name = part.headers.name;
    if (name == "file") {
      // With several file parts the last one's data counts, whereas an earlier type or filename
      // stays unless a later part brings its own.
      if (part.headers.content_type) content_type = part.headers.content_type;
      if (part.headers.filename) filename = part.headers.filename;
      data = std::move(part.data);
    } else if (name == "key") {
      // A key that is not text in its charset counts as not sent.
      if (utf8_text_part(part.headers) && platform::unicode::is_valid_utf8(part.data)) key = std::move(part.data);
    } else {
      logger()->debug("Skipping unknown field: {}", shown(name));
    }
  }
  // The key is checked before the data, so a form without either is told about the key.
  if (!key || key->empty()) co_return json_error(400, "Missing required field: key");
  if (!data || data->empty()) co_return json_error(400, "Missing or empty file data");
  logger()->info("STORAGE UPLOAD: tenant={}, key={}, size={} bytes", shown(tenant), shown(*key), data->size());

  storage::StorageMetadata metadata;
  metadata.content_type = content_type.value_or(std::string(kOctetStream));
  // Must be read before the swap below empties the string.
  metadata.size = data->size();
  metadata.filename = std::move(filename);
  auto services = co_await scoped_services(state, tenant);
  if (!services) co_return refusal_reply("STORAGE UPLOAD", services.error());
  storage::Bytes bytes(data->begin(), data->end());
  // The bytes have just been copied into the storage's own type. Swapping with an empty string
  // frees the first copy now, so the upload is not held twice while the put is awaited; clear()
  // could keep the capacity.
  std::string().swap(*data);
  auto stored = co_await (*services)->storage->put(*key, std::move(bytes), std::move(metadata));
  if (!stored) co_return refusal_reply("STORAGE UPLOAD", stored.error());
  co_return stored_reply(std::move(*key));
}

Task<Reply> storage_put(const AppState& state, Request& request) {
  std::string key = key_of(request);
  const std::string tenant = request_tenant(request);
  logger()->info("STORAGE PUT (stream): tenant={}, key={}", shown(tenant), shown(key));
  auto services = co_await scoped_services(state, tenant);
  // A refused tenant is answered before the body stream is handed to anyone.
  if (!services) co_return refusal_reply("STORAGE PUT", services.error());

  storage::StorageMetadata metadata;
  metadata.content_type = std::string(request.header_text("content-type").value_or(kOctetStream));
  const std::uint64_t limit = max_file_size(*(*services)->storage);
  // Filled by the callback when reading the request fails; put_stream's own error does not tell
  // that apart from a storage failure. The callback holds a reference to this local, which is
  // valid because this frame stays suspended until put_stream is done.
  std::optional<HttpError> read_error;
  // The storage writes beside the object and replaces it only once the body is whole, so a body
  // that fails or a client that leaves keeps the old object and leaves no file behind.
  auto stored = co_await (*services)->storage->put_stream(
      key,
      std::make_unique<storage::GatheredChunks<Request, HttpError>>(
          request, [&read_error](HttpError e) { read_error = std::move(e); }),
      std::move(metadata));
  if (!stored) {
    // The order decides the status. A broken body is 400 however much had arrived. Otherwise more
    // bytes than the limit means 413: with a limit of 10, a failure after 11 bytes is 413, while
    // one after exactly 10 goes to refusal_reply.
    if (read_error) {
      logger()->error("Read stream error: {}", shown(read_error->message()));
      co_return json_error(400, "stream read failed");
    }
    if (request.body_bytes_read() > limit) {
      logger()->error("STORAGE PUT error: {}", shown(stored.error().to_string()));
      co_return json_error(413, stored.error().to_string());
    }
    co_return refusal_reply("STORAGE PUT", stored.error());
  }
  logger()->info("STORAGE PUT complete: key={}, size={} bytes", shown(key), request.body_bytes_read());
  co_return stored_reply(std::move(key));
}

Task<Reply> storage_delete(const AppState& state, Request& request) {
  const std::string key = key_of(request);
  const std::string tenant = request_tenant(request);
  logger()->debug("STORAGE DELETE: tenant={}, key={}", shown(tenant), shown(key));
  auto services = co_await scoped_services(state, tenant);
  if (!services) co_return refusal_reply("STORAGE DELETE", services.error());
  auto removed = co_await (*services)->storage->delete_object(key);
  if (!removed) {
    // Deleting the same key twice therefore answers 200 and then 404. This body carries a success
    // member, which the 404 of a read does not set here.
    if (storage::is_not_found(removed.error())) {
      logger()->debug("STORAGE DELETE: File not found: {}", shown(key));
      Json body = Json::object();
      body["error"] = "Storage error: File not found";
      body["success"] = false;
      co_return Reply::json(404, body);
    }
    co_return refusal_reply("STORAGE DELETE", removed.error());
  }
  Json body = Json::object();
  body["success"] = true;
  co_return Reply::json(200, body);
}

}  // namespace dev_server
