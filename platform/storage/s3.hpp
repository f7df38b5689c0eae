// The S3 storage backend: objects in one bucket under the tenant's key prefix, presigned upload
// and download links, and streamed uploads sent as multipart uploads while the stream is read.
// Immutable after construction; operations run concurrently on the one shared client.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/storage/key.hpp"
#include "platform/storage/s3_client/client.hpp"
#include "platform/storage/service.hpp"

namespace platform::storage::s3 {

// Size of every multipart part but the last, and the size at which an upload becomes multipart.
inline constexpr std::size_t kPartSize = 8388608;

class S3StorageService final : public StorageService {
 public:
  // Client from the standard credential chain with `region` and, when given, `endpoint` (then
  // path-style addressing); the bucket is probed with HeadBucket.
  static common::async::Task<StorageResult<S3StorageService>> create(std::string bucket, std::string region,
                                                                     std::optional<std::string> endpoint,
                                                                     ServiceConfig config);
  // The same with a client made by the caller.
  static common::async::Task<StorageResult<S3StorageService>> create_with_client(std::string bucket,
                                                                                 s3_client::S3Client client,
                                                                                 ServiceConfig config);

  const std::string& bucket() const { return bucket_; }
  const ServiceConfig& config() const { return config_; }
  const s3_client::S3Client& client() const { return client_; }
  // Keys asked for per ListObjectsV2 page (at most 1000, S3's own bound); smaller for tests.
  void set_list_page_size(int keys) { list_page_size_ = std::clamp(keys, 1, 1000); }

  // The S3 object key of a caller's key: base_path without trailing "/", one "/", the key without
  // leading "/" (the key unchanged when base_path is empty).
  std::string build_key(std::string_view key) const;
  static StorageMetadata convert_metadata(const s3_client::ObjectHead& head);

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

 private:
  S3StorageService(std::string bucket, ServiceConfig config, s3_client::S3Client client)
      : bucket_(std::move(bucket)), config_(std::move(config)), client_(std::move(client)) {}

  // Checks the key for `use` (InvalidKey) and gives its object key.
  StorageResult<std::string> object_key(std::string_view key, KeyUse use) const;

  std::string bucket_;
  ServiceConfig config_;
  s3_client::S3Client client_;
  int list_page_size_ = 1000;
};

}  // namespace platform::storage::s3
