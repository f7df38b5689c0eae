// Upload and download links of the local backend: tokens from the CSPRNG, kept in memory, claimed
// atomically on redemption and swept once expired. Tokens never appear in log lines.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/debug_format.hpp"
#include "common/digest.hpp"
#include "common/random.hpp"
#include "platform/storage/local.hpp"
#include "platform/storage/local/fs.hpp"
#include "platform/storage/local/internal.hpp"

namespace platform::storage::local {

using common::Err;
using common::async::Task;
using detail::logger;
using error::PlatformError;

namespace {

// What a log line shows of a token: a short fingerprint that cannot be redeemed.
std::string token_fingerprint(std::string_view token) {
  // Eight hex digits of the SHA-256: the same token gives the same text each time, so its log
  // lines can be matched up.
  return "[redacted:" + common::digest::sha256_hex(token).substr(0, 8) + "]";
}

// Splits the time since the epoch into whole seconds and the remainder: 1500000000 ns reads "1s
// 500000000ns".
std::string instant_text(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}s {}ns", ns / 1000000000, ns % 1000000000);
}

// Adds without overflowing the clock's range, for a t not before the epoch and a d that is not
// negative. The room left is cut to whole seconds and compared in seconds, so even a huge d is
// never converted to the clock's finer unit. With 1.5 s of room, a d of 1 already gives the
// maximum.
std::chrono::system_clock::time_point saturating_add(std::chrono::system_clock::time_point t,
                                                     std::chrono::seconds d) {
  using tp = std::chrono::system_clock::time_point;
  auto room = std::chrono::duration_cast<std::chrono::seconds>(tp::max() - t);
  return d >= room ? tp::max() : t + d;
}

}  // namespace

// Stores a link under its token, first sweeping out expired ones when the map has grown enough.
// Fails only when kMaxLinks entries remain after the sweep.
StorageResult<void> LocalStorageService::insert_link(std::string token, PresignedUrlInfo info) const {
  auto current = now();
  std::lock_guard lock(presigned_urls_->mutex);
  auto& entries = presigned_urls_->entries;
  if (entries.size() >= presigned_urls_->sweep_at || entries.size() >= kMaxLinks) {
    // A link whose upload is under way stays even past its expiry, since its UploadClaim still has
    // to settle the entry. The expiry instant itself still counts as live, as in live_link and
    // claim_upload.
    std::erase_if(entries, [&](const auto& e) { return !e.second.in_flight && current > e.second.expires_at; });
    // Doubling spreads the cost of the full scan over many inserts: 1100 survivors put the next
    // sweep at 2200 entries, 300 survivors at 1024.
    presigned_urls_->sweep_at = std::max<std::size_t>(1024, entries.size() * 2);
  }
  if (entries.size() >= kMaxLinks) {
    return Err(PlatformError::storage(fmt::format("Too many outstanding links (limit {})", kMaxLinks)));
  }
  entries.emplace(std::move(token), std::move(info));
  return {};
}

// Every check comes before the token is made, so a refused request leaves no entry behind. An
// empty list of allowed types admits any type; otherwise the match is exact.
Task<StorageResult<PresignedUrl>> LocalStorageService::generate_upload_url(std::string key, std::string content_type,
                                                                            std::uint64_t size) const {
  const auto& allowed = config_.allowed_content_types;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), content_type) == allowed.end()) {
    co_return Err(PlatformError::storage(fmt::format("Content type '{}' not allowed", content_type)));
  }
  if (size > config_.max_file_size) {
    co_return Err(PlatformError::storage(fmt::format("File size {} exceeds maximum {}", size, config_.max_file_size)));
  }
  // A link is a new key: refused now rather than when its upload arrives.
  if (auto target = resolve(key, KeyUse::Store); !target) co_return Err(std::move(target).error());
  std::string token = common::random::uuid_v4();
  // The configured lifetime is unsigned but the clock's seconds are signed; without the cap a very
  // large value would turn negative and the link would be born expired.
  auto expires_at = saturating_add(now(), std::chrono::seconds(std::min<std::uint64_t>(
                                              config_.upload_url_ttl_secs, std::numeric_limits<std::int64_t>::max())));
  // The base path is stored with the link, and redeem_upload resolves the key under it rather than
  // under the base path of the service that redeems it.
  auto inserted = insert_link(token, PresignedUrlInfo{key, content_type, "PUT", expires_at, size, false, config_.base_path});
  if (!inserted) co_return Err(std::move(inserted).error());
  PresignedUrl url;
  // Without url_base the link is a path starting at "/api".
  url.url = config_.url_base.value_or("") + "/api/storage/upload/" + token;
  url.method = "PUT";
  url.headers.emplace("Content-Type", content_type);
  url.headers.emplace("X-Upload-Token", token);
  url.expires_in = config_.upload_url_ttl_secs;
  co_return url;
}

// Issues a link only for an object that exists now. Nothing is reserved: the object can still be
// deleted before the link is used.
Task<StorageResult<PresignedUrl>> LocalStorageService::generate_download_url(std::string key,
                                                                              std::chrono::seconds lifetime) const {
  auto target = resolve(key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  // A direct metadata query on the calling thread: it touches only inodes already cached.
  auto root = fs::open_root(root_dir_);
  // A root that would not open is turned into a failed directory result, so the single check below
  // covers root, parent directories and file, and all of them answer "File not found".
  auto dir = root ? fs::open_dir(root->get(),
                                 std::vector<std::string_view>(target->parent_dirs.begin(), target->parent_dirs.end()),
                                 false)
                  : fs::FsResult<fs::Fd>(Err(root.error()));
  if (!dir || !fs::stat_at(dir->get(), target->name)) {
    co_return Err(PlatformError::storage("File not found: " + key));
  }
  // Must come before the cast to unsigned below, where -5 would become 18446744073709551611.
  if (lifetime.count() < 0) lifetime = std::chrono::seconds(0);
  std::string token = common::random::uuid_v4();
  auto inserted = insert_link(
      token, PresignedUrlInfo{key, "application/octet-stream", "GET", saturating_add(now(), lifetime), 0, false,
                              config_.base_path});
  if (!inserted) co_return Err(std::move(inserted).error());
  PresignedUrl url;
  url.url = config_.url_base.value_or("") + "/api/storage/download/" + token;
  url.method = "GET";
  url.expires_in = static_cast<std::uint64_t>(lifetime.count());
  co_return url;
}

// Finds a token issued for this method and not yet expired. A token of the other method gets the
// same answer as an unknown one. Nothing is marked as used, so a download link works repeatedly
// until it expires.
StorageResult<PresignedUrlInfo> LocalStorageService::live_link(std::string_view token,
                                                              std::string_view method) const {
  auto current = now();
  std::lock_guard lock(presigned_urls_->mutex);
  auto it = presigned_urls_->entries.find(std::string(token));
  if (it == presigned_urls_->entries.end() || it->second.method != method) {
    return Err(PlatformError::storage("Invalid or expired token: " + token_fingerprint(token)));
  }
  if (current > it->second.expires_at) {
    return Err(PlatformError::storage("Token expired: " + token_fingerprint(token)));
  }
  // Returns a copy made under the lock; a sweep may erase the entry as soon as the lock is
  // released.
  return it->second;
}

StorageResult<std::string> LocalStorageService::resolve_download_token(std::string_view token) const {
  auto link = live_link(token, "GET");
  if (!link) return Err(std::move(link).error());
  return std::move(link->key);
}

// Expiry is checked once, before the object is opened. The key is resolved under the base path
// stored in the link.
Task<StorageResult<OpenedObject>> LocalStorageService::open_download(std::string token) const {
  auto link = live_link(token, "GET");
  if (!link) co_return Err(std::move(link).error());
  auto target = resolve_in(link->base_path, link->key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  co_return co_await open_at(std::move(*target), std::move(link->key));
}

// Settles the claim however the upload ended: a stored upload uses up the token, anything else
// frees it for another try until it expires. A claim without a map has nothing to settle.
UploadClaim::~UploadClaim() {
  if (!map_) return;
  std::lock_guard lock(map_->mutex);
  auto it = map_->entries.find(token_);
  if (it == map_->entries.end()) return;
  if (stored_) {
    map_->entries.erase(it);
  } else {
    it->second.in_flight = false;
  }
}

// Checks an upload token and reserves it for one upload. Without a declared length no size is
// compared here; the limit travels in the claim and redeem_upload hands it to the store step.
StorageResult<UploadClaim> LocalStorageService::claim_upload(std::string_view token,
                                                             std::optional<std::uint64_t> declared_length) const {
  logger().info("LocalStorage PUT_WITH_TOKEN: token={}", token_fingerprint(token));
  // Look-up, checks and claim in one critical section: of concurrent redemptions of one token
  // exactly one proceeds to store.
  auto current = now();
  std::lock_guard lock(presigned_urls_->mutex);
  auto it = presigned_urls_->entries.find(std::string(token));
  // A token already being redeemed is answered like an unknown one.
  if (it == presigned_urls_->entries.end() || it->second.method != "PUT" || it->second.in_flight) {
    logger().error("LocalStorage PUT_WITH_TOKEN: Token not found: {}", token_fingerprint(token));
    return Err(PlatformError::storage("Invalid or expired token: " + token_fingerprint(token)));
  }
  const PresignedUrlInfo& info = it->second;
  logger().info("LocalStorage PUT_WITH_TOKEN: resolved to key={}", common::debug_quote(info.key));
  if (current > info.expires_at) {
    logger().error("LocalStorage PUT_WITH_TOKEN: Token expired: {} > {}", instant_text(current),
                   instant_text(info.expires_at));
    return Err(PlatformError::storage("Token expired: " + token_fingerprint(token)));
  }
  // A declared size of 0 is bounded by the configured maximum, never unlimited.
  std::uint64_t limit = info.size != 0 ? std::min(info.size, config_.max_file_size) : config_.max_file_size;
  // With a maximum of 500, a link for 1000 bytes or for size 0 gets a limit of 500, and a link for
  // 200 gets 200. A length equal to the limit passes.
  if (declared_length && *declared_length > limit) {
    logger().error("LocalStorage PUT_WITH_TOKEN: File size {} exceeds limit {}", *declared_length, limit);
    return Err(PlatformError::storage(fmt::format("File size {} exceeds limit {}", *declared_length, limit)));
  }
  // Set only after the last check: a refused attempt has no UploadClaim to clear the flag again,
  // so the link must stay untouched.
  it->second.in_flight = true;
  return UploadClaim(presigned_urls_, std::string(token), info, limit);
}

// Owns the claim for the whole upload, so each early return leaves it unmarked and its destructor
// frees the token.
Task<StorageResult<void>> LocalStorageService::redeem_upload(UploadClaim claim, ChunkStreamPtr chunks) const {
  const PresignedUrlInfo& info = claim.info();
  auto target = resolve_in(info.base_path, info.key, KeyUse::Store);
  if (!target) co_return Err(std::move(target).error());
  auto slash = info.key.rfind('/');
  // The part after the last slash: "a/b/c.txt" gives "c.txt", and a key without a slash is used
  // whole.
  std::string filename = slash == std::string::npos ? info.key : info.key.substr(slash + 1);
  logger().info("LocalStorage PUT_WITH_TOKEN: storing file with key={}, filename=Some({})", common::debug_quote(info.key),
                common::debug_quote(filename));
  StorageMetadata metadata;
  // The type fixed when the link was issued is the one recorded.
  metadata.content_type = info.content_type;
  metadata.filename = std::move(filename);
  auto stored = co_await put_stream_at(std::move(*target), std::move(chunks), std::move(metadata), claim.limit(),
                                       "File size {} exceeds limit {}");
  if (!stored) {
    logger().error("LocalStorage PUT_WITH_TOKEN: {}", stored.error().to_string());
    co_return stored;
  }
  // Reached only once the object is stored; from here the claim's destructor erases the link
  // instead of freeing it.
  claim.mark_stored();
  logger().info("LocalStorage PUT_WITH_TOKEN: Successfully stored file and removed token");
  co_return StorageResult<void>{};
}

// Redeems a token with a body already in memory, passed on as a stream of one chunk. Its real size
// serves as the declared length, so a body over the limit is refused before anything is written.
Task<StorageResult<void>> LocalStorageService::put_with_token(std::string token, Bytes data) const {
  auto claim = claim_upload(token, data.size());
  if (!claim) co_return Err(std::move(claim).error());
  std::deque<StorageResult<Bytes>> items;
  items.emplace_back(std::move(data));
  co_return co_await redeem_upload(std::move(*claim), std::make_unique<VectorChunkStream>(std::move(items)));
}

}  // namespace platform::storage::local
