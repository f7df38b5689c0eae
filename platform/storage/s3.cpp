/*
 * Implements the storage operations on top of the S3 client. Calls that take an object key first
 * turn it into a checked, prefixed S3 key, then await the client and rewrite its errors as
 * platform errors with a prefix naming the failed step. Listing goes the other way as well,
 * stripping the prefix so callers see their own keys. Response headers become metadata through one
 * shared conversion. Instances come from the static constructors, which probe the bucket before
 * handing out a service.
 */
#include "platform/storage/s3.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/async/blocking_pool.hpp"
#include "platform/storage/key.hpp"

// GCC 12 inlines the frame allocation of the two static constructors below and then mistakes
// Asio's aligned frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::storage::s3 {

using common::Err;
using common::async::Task;
using error::PlatformError;

namespace {

PlatformError s3_failure(std::string_view prefix, const s3_client::S3Error& e) {
  return PlatformError::storage(std::string(prefix) + e.description());
}

// A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

// The filename has no S3 field of its own, so it travels as user metadata under "filename" and
// replaces a tag of that name. convert_metadata picks it up from there.
std::map<std::string, std::string> user_metadata(const StorageMetadata& m) {
  std::map<std::string, std::string> out = m.tags;
  if (m.filename) out["filename"] = *m.filename;
  return out;
}

}  // namespace

Task<StorageResult<S3StorageService>> S3StorageService::create(std::string bucket, std::string region,
                                                               std::optional<std::string> endpoint,
                                                               ServiceConfig config) {
  auto client = s3_client::S3Client::from_environment(std::move(region), std::move(endpoint));
  if (!client) {
    co_return Err(PlatformError::storage(
        fmt::format("Failed to access S3 bucket '{}': {}", bucket, client.error().description())));
  }
  co_return co_await create_with_client(std::move(bucket), std::move(*client), std::move(config));
}

Task<StorageResult<S3StorageService>> S3StorageService::create_with_client(std::string bucket,
                                                                           s3_client::S3Client client,
                                                                           ServiceConfig config) {
  // The base path is checked first, so a bad configuration fails without a network request.
  auto valid = validate_base_path(config.base_path);
  if (!valid) co_return Err(std::move(valid).error());
  auto probe = co_await client.head_bucket(bucket);
  if (!probe) {
    co_return Err(PlatformError::storage(
        fmt::format("Failed to access S3 bucket '{}': {}", bucket, probe.error().description())));
  }
  co_return S3StorageService(std::move(bucket), std::move(config), std::move(client));
}

// Joins with exactly one slash at the seam: base path "tenant/" and key "/a.txt" give
// "tenant/a.txt". Slashes inside either part stay as they are.
std::string S3StorageService::build_key(std::string_view key) const {
  if (config_.base_path.empty()) return std::string(key);
  std::string_view root = config_.base_path;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return std::string(root) + "/" + std::string(key);
}

// The caller's key is validated before the prefix is added. Uploads pass KeyUse::Store; reads,
// deletes and download links pass KeyUse::Address.
StorageResult<std::string> S3StorageService::object_key(std::string_view key, KeyUse use) const {
  auto valid = validate_key(key, "-", use);  // S3 has no sidecar directory to protect
  if (!valid) return Err(std::move(valid).error());
  return build_key(key);
}

// Missing headers get defaults: a generic binary type, size 0, and the current time when
// Last-Modified is absent or negative. In that last case two reads of one object can show
// different upload times.
StorageMetadata S3StorageService::convert_metadata(const s3_client::ObjectHead& head) {
  StorageMetadata m;
  m.content_type = head.content_type.value_or("application/octet-stream");
  m.size = head.content_length.value_or(0);
  m.uploaded_at = head.last_modified && *head.last_modified >= 0 ? static_cast<std::uint64_t>(*head.last_modified)
                                                                 : now_seconds();
  m.tags = head.metadata;
  // The entry is copied, not moved out, so an object stored with a filename also shows it among
  // its tags.
  if (auto it = m.tags.find("filename"); it != m.tags.end()) m.filename = it->second;
  m.etag = head.etag;
  return m;
}

Task<StorageResult<PresignedUrl>> S3StorageService::generate_upload_url(std::string key, std::string content_type,
                                                                        std::uint64_t size) const {
  const auto& allowed = config_.allowed_content_types;
  // An empty list allows every content type; otherwise the match is exact and case-sensitive, so
  // "image/png; q=1" does not match "image/png".
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), content_type) == allowed.end()) {
    co_return Err(PlatformError::storage(fmt::format("Content type '{}' not allowed", content_type)));
  }
  if (size > config_.max_file_size) {
    co_return Err(PlatformError::storage(fmt::format("File size {} exceeds maximum {}", size, config_.max_file_size)));
  }
  auto object = object_key(key, KeyUse::Store);
  if (!object) co_return Err(std::move(object).error());
  // Capping before the conversion keeps a huge unsigned setting from turning negative in the
  // signed seconds type and slipping past the limit check. The cap is far above one week, so such
  // a setting is still refused.
  auto ttl = std::chrono::seconds(std::min<std::uint64_t>(config_.upload_url_ttl_secs, 1ull << 40));
  if (ttl > s3_client::kMaxPresignLifetime) {
    co_return Err(PlatformError::storage(
        "Failed to create presigning config: presigned requests may be valid for at most one week (604800 seconds)"));
  }
  // Signing may first renew the credentials over HTTP: never on a scheduler thread.
  auto presigned = co_await common::async::spawn_blocking(
      [&] { return client_.presign_put(bucket_, *object, content_type, size, ttl); });
  if (!presigned) co_return Err(s3_failure("Failed to generate presigned URL: ", presigned.error()));
  PresignedUrl url;
  url.url = std::move(presigned->url);
  url.method = "PUT";
  url.headers["Content-Type"] = content_type;
  url.headers["Content-Length"] = std::to_string(size);
  // Headers returned by the signer are written last and win over the two set above, since the
  // client must send what was signed.
  for (auto& [k, v] : presigned->headers) url.headers[k] = v;
  url.expires_in = config_.upload_url_ttl_secs;
  co_return url;
}

// Only the content type, tags and filename are sent. The record's size, uploaded_at and etag are
// ignored here; later reads take those from S3's own answer headers.
Task<StorageResult<void>> S3StorageService::put(std::string key, Bytes data, StorageMetadata metadata) const {
  auto object = object_key(key, KeyUse::Store);
  if (!object) co_return Err(std::move(object).error());
  // A named request: GCC 12 mishandles braced temporaries inside co_await expressions.
  s3_client::PutObjectInput input{bucket_, std::move(*object), std::move(data), metadata.content_type,
                                  user_metadata(metadata)};
  auto r = co_await client_.put_object(std::move(input));
  if (!r) co_return Err(s3_failure("Failed to upload to S3: ", r.error()));
  co_return StorageResult<void>{};
}

// One GetObject: its answer's headers give the metadata, so body and metadata always belong to the
// same version of the object.
Task<StorageResult<StoredObject>> S3StorageService::get(std::string key) const {
  auto object = object_key(key, KeyUse::Address);
  if (!object) co_return Err(std::move(object).error());
  auto r = co_await client_.get_object(bucket_, std::move(*object));
  if (!r) {
    // A body failure means S3 answered successfully but the content did not arrive properly, so it
    // gets a different message from a refused request.
    if (r.error().is_body_failure()) {
      co_return Err(s3_failure("Failed to read S3 object body: ", r.error()));
    }
    co_return Err(s3_failure("Failed to get object from S3: ", r.error()));
  }
  co_return StoredObject{std::move(r->body), convert_metadata(r->head)};
}

Task<StorageResult<StorageMetadata>> S3StorageService::get_metadata(std::string key) const {
  auto object = object_key(key, KeyUse::Address);
  if (!object) co_return Err(std::move(object).error());
  auto r = co_await client_.head_object(bucket_, std::move(*object));
  if (!r) co_return Err(s3_failure("Failed to get object metadata: ", r.error()));
  co_return convert_metadata(*r);
}

Task<StorageResult<PresignedUrl>> S3StorageService::generate_download_url(std::string key,
                                                                          std::chrono::seconds lifetime) const {
  auto object = object_key(key, KeyUse::Address);
  if (!object) co_return Err(std::move(object).error());
  // Signing does not contact the object, so a link to a missing key would be signed without
  // complaint; this request catches that. The key is passed as a copy because the signing step
  // still needs it. A missing object is reported before a bad lifetime.
  auto head = co_await client_.head_object(bucket_, *object);
  if (!head) co_return Err(s3_failure("Object not found: ", head.error()));
  if (lifetime > s3_client::kMaxPresignLifetime || lifetime.count() < 0) {
    co_return Err(PlatformError::storage(
        "Failed to create presigning config: presigned requests may be valid for at most one week (604800 seconds)"));
  }
  auto presigned = co_await common::async::spawn_blocking([&] { return client_.presign_get(bucket_, *object, lifetime); });
  if (!presigned) co_return Err(s3_failure("Failed to generate presigned URL: ", presigned.error()));
  co_return PresignedUrl{std::move(presigned->url), "GET", {}, static_cast<std::uint64_t>(lifetime.count())};
}

Task<StorageResult<void>> S3StorageService::delete_object(std::string key) const {
  auto object = object_key(key, KeyUse::Address);
  if (!object) co_return Err(std::move(object).error());
  auto r = co_await client_.delete_object(bucket_, std::move(*object));
  if (!r) co_return Err(s3_failure("Failed to delete from S3: ", r.error()));
  co_return StorageResult<void>{};
}

// Follows continuation tokens until `limit` objects are listed or the listing ends.
Task<StorageResult<std::vector<StorageObjectInfo>>> S3StorageService::list(std::string prefix,
                                                                          std::size_t limit) const {
  // With a base path "tenant" and an empty prefix this asks for "tenant/", which keeps keys of a
  // neighbour such as "tenant2/x" out of the listing.
  std::string list_prefix = build_key(prefix);
  std::string strip;
  // Uses the same trimming as build_key, so stripping removes exactly what was added:
  // "tenant/a.txt" becomes "a.txt". An empty strip leaves keys untouched.
  if (!config_.base_path.empty()) {
    std::string_view root = config_.base_path;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    strip = std::string(root) + "/";
  }
  std::vector<StorageObjectInfo> out;
  std::optional<std::string> token;
  // A limit of 0 returns an empty list without a request. With limit 1500 and pages of 1000, the
  // requests ask for 1000 and then 500. Skipped entries do not count, so further pages are fetched
  // to make up for them.
  while (out.size() < limit) {
    int page_size = static_cast<int>(std::min<std::size_t>(limit - out.size(), list_page_size_));
    auto page = co_await client_.list_objects_v2(bucket_, list_prefix, page_size, token);
    if (!page) co_return Err(s3_failure("Failed to list S3 objects: ", page.error()));
    for (const auto& entry : page->contents) {
      // Guards the limit even if a page holds more entries than were asked for.
      if (out.size() >= limit) break;
      if (!entry.key) continue;
      std::string key = *entry.key;
      if (!strip.empty() && key.starts_with(strip)) key.erase(0, strip.size());
      // A ListObjectsV2 entry carries neither content type nor user metadata, so each listed
      // object costs one more request, made one after another.
      auto head = co_await client_.head_object(bucket_, *entry.key);
      if (!head) {
        if (head.error().is_not_found()) continue;  // deleted since the listing
        // Anything else (after the client's retries) fails the listing: leaving the entry out
        // would report an incomplete listing as a complete one.
        co_return Err(s3_failure("Failed to get object metadata: ", head.error()));
      }
      // An unknown modification time becomes 0 here, whereas convert_metadata falls back to the
      // current time.
      std::uint64_t modified =
          entry.last_modified && *entry.last_modified > 0 ? static_cast<std::uint64_t>(*entry.last_modified) : 0;
      out.push_back(StorageObjectInfo{std::move(key), convert_metadata(*head), modified});
    }
    // Both conditions are needed: going on without a token would request the first page again and
    // add its entries twice.
    if (!page->is_truncated || !page->next_continuation_token) break;
    token = page->next_continuation_token;
  }
  co_return out;
}

Task<StorageResult<void>> S3StorageService::put_with_token(std::string, Bytes) const {
  co_return Err(PlatformError::storage("S3 presigned uploads are handled directly by AWS, not through put_with_token"));
}

}  // namespace platform::storage::s3
