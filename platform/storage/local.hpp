// The local-directory storage backend: one file per object below the tenant's directory, JSON
// metadata sidecars in ".metadata", and in-memory upload/download link tokens. One instance is
// shared by every request and thread; file work runs on the blocking pool, the token map behind a
// mutex held only for single map steps (never across file work or an await).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/storage/key.hpp"
#include "platform/storage/service.hpp"

namespace platform::storage::local {

namespace fs {
class TempFile;
}

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// One issued link.
struct PresignedUrlInfo {
  std::string key;
  std::string content_type;
  std::string method;  // "PUT" or "GET"
  std::chrono::system_clock::time_point expires_at;
  std::uint64_t size = 0;  // declared upload size; 0: bounded by max_file_size
  bool in_flight = false;  // an upload through this token is being stored
  std::string base_path;   // the tenant directory `key` is relative to (the issuing service's)
};

// The links of one storage directory, shared by the services of every tenant over it.
struct TokenMap {
  std::mutex mutex;
  std::unordered_map<std::string, PresignedUrlInfo> entries;
  std::size_t sweep_at = 1024;
};

// An upload token taken for one redemption: while it is held no other redemption of the token
// passes; dropped unused it frees the token again, and after a stored upload it removes it.
class UploadClaim {
 public:
  UploadClaim(std::shared_ptr<TokenMap> map, std::string token, PresignedUrlInfo info, std::uint64_t limit)
      : map_(std::move(map)), token_(std::move(token)), info_(std::move(info)), limit_(limit) {}
  UploadClaim(UploadClaim&& o) noexcept
      : map_(std::move(o.map_)), token_(std::move(o.token_)), info_(std::move(o.info_)), limit_(o.limit_),
        stored_(o.stored_) {}
  UploadClaim& operator=(UploadClaim&&) = delete;
  ~UploadClaim();

  const PresignedUrlInfo& info() const { return info_; }
  const std::string& token() const { return token_; }
  // Most bytes the upload may hold.
  std::uint64_t limit() const { return limit_; }
  void mark_stored() { stored_ = true; }

 private:
  std::shared_ptr<TokenMap> map_;
  std::string token_;
  PresignedUrlInfo info_;
  std::uint64_t limit_;
  bool stored_ = false;
};

// Most links kept at once; expired ones are swept before new links are refused.
inline constexpr std::size_t kMaxLinks = 100000;

class LocalStorageService final : public StorageService {
 public:
  // Creates the storage directory and its ".metadata" directory. The base path must pass the key
  // rules (InvalidKey). `clock` gives the wall-clock time of links (the system clock when empty).
  static StorageResult<LocalStorageService> create(std::string root_dir, ServiceConfig config,
                                                   WallClock clock = {});

  const std::string& root_dir() const { return root_dir_; }
  const ServiceConfig& config() const { return config_; }

  // The object file's path for a key (InvalidKey when the key is refused); logs the mapping.
  StorageResult<std::string> get_file_path(std::string_view key) const;
  // The sidecar file's path for a key.
  StorageResult<std::string> get_metadata_path(std::string_view key) const;
  common::async::Task<StorageResult<StorageMetadata>> load_metadata(std::string key) const;
  common::async::Task<StorageResult<void>> save_metadata(std::string key, StorageMetadata metadata) const;

  common::async::Task<StorageResult<PresignedUrl>> generate_upload_url(
      std::string key, std::string content_type, std::uint64_t size) const override;
  common::async::Task<StorageResult<void>> put(std::string key, Bytes data,
                                               StorageMetadata metadata) const override;
  common::async::Task<StorageResult<void>> put_stream(std::string key, ChunkStreamPtr chunks,
                                                      StorageMetadata metadata) const override;
  common::async::Task<StorageResult<StoredObject>> get(std::string key) const override;
  common::async::Task<StorageResult<PresignedUrl>> generate_download_url(
      std::string key, std::chrono::seconds lifetime) const override;
  common::async::Task<StorageResult<void>> delete_object(std::string key) const override;
  common::async::Task<StorageResult<std::vector<StorageObjectInfo>>> list(std::string prefix,
                                                                         std::size_t limit) const override;
  common::async::Task<StorageResult<StorageMetadata>> get_metadata(std::string key) const override;
  common::async::Task<StorageResult<void>> put_with_token(std::string token, Bytes data) const override;

  // The same directory, settings and link map under another tenant's base path (InvalidKey when
  // the base path is refused). Links issued by either are redeemable through both.
  StorageResult<LocalStorageService> with_base_path(std::string base_path) const;
  // The same with another file-size limit.
  StorageResult<LocalStorageService> with_base_path(std::string base_path, std::uint64_t max_file_size) const;

  // Takes a live upload token for one redemption before its body is read: "Invalid or expired
  // token: " for an unknown, download or already claimed token, "Token expired: " past its
  // expiry, "File size N exceeds limit L" when the declared length is already too long.
  StorageResult<UploadClaim> claim_upload(std::string_view token,
                                          std::optional<std::uint64_t> declared_length) const;
  // Stores what `chunks` deliver under the claim's key, written beside the object and put in
  // place only once whole; more than the claim's limit fails with "File size N exceeds limit L".
  common::async::Task<StorageResult<void>> redeem_upload(UploadClaim claim, ChunkStreamPtr chunks) const;

  // The object opened for a streamed read, its metadata read with it.
  common::async::Task<StorageResult<OpenedObject>> open(std::string key) const;
  // The object of a live download link, opened ("Invalid or expired token: " for anything else,
  // "Token expired: " past its expiry). The token stays valid until it expires.
  common::async::Task<StorageResult<OpenedObject>> open_download(std::string token) const;
  // The object key of a live download link; the token is not used up.
  StorageResult<std::string> resolve_download_token(std::string_view token) const;

 private:
  struct Resolved {
    std::string file_path;                 // the object file's path as text (for logs)
    std::vector<std::string> parent_dirs;  // components below root_dir to the file's directory
    std::string name;                      // the file's own name
    std::string relative;                  // the object's path below root_dir, one form per file
  };
  struct SidecarNames {
    std::string primary;
    std::optional<std::string> legacy;  // the older name still read when primary is missing
  };
  LocalStorageService(std::string root_dir, ServiceConfig config, WallClock clock,
                      std::shared_ptr<TokenMap> links = nullptr);

  // The object's place for a key checked for `use` (InvalidKey when it is refused).
  StorageResult<Resolved> resolve(std::string_view key, KeyUse use) const {
    return resolve_in(config_.base_path, key, use);
  }
  StorageResult<Resolved> resolve_in(std::string_view base_path, std::string_view key, KeyUse use) const;
  // The live link entry of `token` with `method`, or the redemption errors.
  StorageResult<PresignedUrlInfo> live_link(std::string_view token, std::string_view method) const;
  common::async::Task<StorageResult<void>> put_stream_at(Resolved target, ChunkStreamPtr chunks,
                                                         StorageMetadata metadata, std::uint64_t limit,
                                                         std::string_view too_large_text) const;
  common::async::Task<StorageResult<OpenedObject>> open_at(Resolved target, std::string key) const;
  SidecarNames sidecar_names(const Resolved& target) const;
  std::chrono::system_clock::time_point now() const;
  StorageResult<void> insert_link(std::string token, PresignedUrlInfo info) const;

  // Blocking steps, run on the blocking pool.
  // Without `bytes`, a missing sidecar is an error; with them (a read of the object itself), the
  // metadata is rebuilt from the bytes when the sidecar is missing or belongs to other bytes.
  StorageResult<StorageMetadata> load_metadata_blocking(const Resolved& target,
                                                        const std::vector<std::uint8_t>* bytes = nullptr,
                                                        const struct stat* st = nullptr,
                                                        int content_fd = -1) const;
  StorageResult<void> commit_blocking(const Resolved& target, fs::TempFile& object,
                                      const StorageMetadata& metadata) const;
  std::mutex& key_lock(const Resolved& target) const;
  StorageResult<std::vector<StorageObjectInfo>> list_blocking(std::string_view prefix,
                                                              std::size_t limit) const;

  std::string root_dir_;
  ServiceConfig config_;
  std::shared_ptr<TokenMap> presigned_urls_;
  WallClock clock_;
};

}  // namespace platform::storage::local
