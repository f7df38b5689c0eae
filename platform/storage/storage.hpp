// Storage: the object storage of one tenant that the rest of the system holds. It owns exactly
// one backend service and hands every operation to it unchanged. Immutable and shared by
// reference count; every operation may run from any thread at the same time.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "platform/storage/local.hpp"
#include "platform/storage/s3.hpp"
#include "platform/storage/service.hpp"
#include "platform/tenant.hpp"

namespace platform::storage {

using StorageDispatch = std::variant<local::LocalStorageService, s3::S3StorageService>;

class Storage final : public StorageService {
 public:
  Storage(StorageDispatch backend, tenant::TenantContext tenant_context)
      : backend_(std::move(backend)), tenant_context_(std::move(tenant_context)) {}

  // The backend's service (the one every operation reaches).
  const StorageService& service() const {
    return std::visit([](const auto& s) -> const StorageService& { return s; }, backend_);
  }
  const StorageDispatch& backend() const { return backend_; }
  // The tenant this storage was created for (kept as given; no operation reads it).
  const tenant::TenantContext& tenant_context() const { return tenant_context_; }

  // The same backend (directory or bucket, with the same settings) under another tenant's base
  // path, with that tenant's file-size limit: a second, independent service.
  common::async::Task<StorageResult<Storage>> with_base_path(std::string base_path,
                                                             tenant::TenantContext tenant_context) const;

  common::async::Task<StorageResult<PresignedUrl>> generate_upload_url(
      std::string key, std::string content_type, std::uint64_t size) const override {
    return service().generate_upload_url(std::move(key), std::move(content_type), size);
  }
  common::async::Task<StorageResult<void>> put(std::string key, Bytes data,
                                               StorageMetadata metadata) const override {
    return put_within_limit(std::move(key), std::move(data), std::move(metadata));
  }
  common::async::Task<StorageResult<void>> put_stream(std::string key, ChunkStreamPtr chunks,
                                                      StorageMetadata metadata) const override {
    return service().put_stream(std::move(key), std::move(chunks), std::move(metadata));
  }
  common::async::Task<StorageResult<StoredObject>> get(std::string key) const override {
    return service().get(std::move(key));
  }
  common::async::Task<StorageResult<PresignedUrl>> generate_download_url(
      std::string key, std::chrono::seconds lifetime) const override {
    return service().generate_download_url(std::move(key), lifetime);
  }
  common::async::Task<StorageResult<void>> delete_object(std::string key) const override {
    return service().delete_object(std::move(key));
  }
  common::async::Task<StorageResult<std::vector<StorageObjectInfo>>> list(std::string prefix,
                                                                         std::size_t limit) const override {
    return service().list(std::move(prefix), limit);
  }
  common::async::Task<StorageResult<StorageMetadata>> get_metadata(std::string key) const override {
    return service().get_metadata(std::move(key));
  }
  common::async::Task<StorageResult<void>> put_with_token(std::string token, Bytes data) const override {
    return service().put_with_token(std::move(token), std::move(data));
  }

  // Streamed reads and link redemption of the routes that serve links (see LocalStorageService).
  // With S3, open reads the object whole; links are S3's own, so the token steps fail.
  common::async::Task<StorageResult<OpenedObject>> open(std::string key) const;
  common::async::Task<StorageResult<OpenedObject>> open_download(std::string token) const;
  StorageResult<local::UploadClaim> claim_upload(std::string_view token,
                                                 std::optional<std::uint64_t> declared_length) const;
  common::async::Task<StorageResult<void>> redeem_upload(local::UploadClaim claim, ChunkStreamPtr chunks) const;

 private:
  // The backend's put of an object no larger than its file-size limit (0: none).
  common::async::Task<StorageResult<void>> put_within_limit(std::string key, Bytes data,
                                                            StorageMetadata metadata) const;

  StorageDispatch backend_;
  tenant::TenantContext tenant_context_;
};

// Builds the backend that `config.backend` names (local: creates the directory and its
// ".metadata"; S3: probes the bucket) and wraps it with the tenant context. A backend failure is
// returned unchanged; nothing else is tried.
common::async::Task<StorageResult<Storage>> create_storage_service(StorageConfig config,
                                                                   tenant::TenantContext tenant_context);

// True when a failed get or get_metadata means only that the object does not exist (local "File
// not found: ", S3 NoSuchKey or HTTP 404); every other failure is a real one.
bool is_not_found(const PlatformError& error);

}  // namespace platform::storage
