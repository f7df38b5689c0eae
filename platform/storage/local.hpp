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

  // The object key of a live download link (for the route that serves download links); the token
  // is not used up. Fails with "Invalid or expired token: " like an upload redemption.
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
  struct TokenMap {
    std::mutex mutex;
    std::unordered_map<std::string, PresignedUrlInfo> entries;
    std::size_t sweep_at = 1024;
  };

  LocalStorageService(std::string root_dir, ServiceConfig config, WallClock clock);

  StorageResult<Resolved> resolve(std::string_view key) const;
  SidecarNames sidecar_names(const Resolved& target) const;
  std::chrono::system_clock::time_point now() const;
  StorageResult<void> insert_link(std::string token, PresignedUrlInfo info) const;

  // Blocking steps, run on the blocking pool.
  // Without `bytes`, a missing sidecar is an error; with them (a read of the object itself), the
  // metadata is rebuilt from the bytes when the sidecar is missing or belongs to other bytes.
  StorageResult<StorageMetadata> load_metadata_blocking(const Resolved& target,
                                                        const std::vector<std::uint8_t>* bytes = nullptr,
                                                        const struct stat* st = nullptr) const;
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
