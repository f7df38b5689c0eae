/*
 * Builds a Storage over one of two backends and carries out the operations in which a local
 * directory and S3 differ. Both factories end with a StorageDispatch, in which index 0 holds the
 * local service and index 1 the S3 one, and a backend error leaves them before a Storage exists.
 * Opening an object streams it from the local service, while an S3 object is fetched whole and
 * handed out from memory. The steps that take a link token or an upload claim go to the local
 * service and are refused for S3. Failures travel as StorageResult values.
 */
#include "platform/storage/storage.hpp"

#include <algorithm>

#include "common/async/blocking_pool.hpp"
#include "platform/storage/key.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::storage {

using common::Err;
using common::async::Task;

namespace {

// The lambda borrows path and config and moves from them on a pool thread. Both are by-value
// coroutine parameters, so they live in this coroutine's frame until the co_await has returned.
Task<StorageResult<StorageDispatch>> make_local(std::string path, ServiceConfig config) {
  // Creating the directories is file-system work: it runs on the blocking pool.
  auto create = [&]() -> StorageResult<StorageDispatch> {
    auto service = local::LocalStorageService::create(std::move(path), std::move(config));
    if (!service) return Err(std::move(service).error());
    // The index must match the order of the alternatives in StorageDispatch; the same holds for
    // every in_place_index here.
    return StorageDispatch(std::in_place_index<0>, std::move(*service));
  };
  co_return co_await common::async::spawn_blocking(std::move(create));
}

Task<StorageResult<StorageDispatch>> make_s3(std::string bucket, std::string region,
                                             std::optional<std::string> endpoint, ServiceConfig config) {
  auto service = co_await s3::S3StorageService::create(std::move(bucket), std::move(region),
                                                       std::move(endpoint), std::move(config));
  if (!service) co_return Err(std::move(service).error());
  co_return StorageDispatch(std::in_place_index<1>, std::move(*service));
}

}  // namespace

Task<StorageResult<Storage>> create_storage_service(StorageConfig config, tenant::TenantContext tenant_context) {
  // Read before the branches below move the strings out of config.backend.
  ServiceConfig service_config = config.service_config();
  // Empty until one branch has run, so both awaits can fill the same variable. After that,
  // *backend is the result and **backend the service inside it.
  std::optional<StorageResult<StorageDispatch>> backend;
  if (auto* l = std::get_if<LocalBackend>(&config.backend)) {
    backend.emplace(co_await make_local(std::move(l->path), std::move(service_config)));
  } else {
    // Whatever is not a LocalBackend is taken as S3; std::get throws std::bad_variant_access for a
    // third alternative, which would need a branch of its own.
    auto& s3 = std::get<S3Backend>(config.backend);
    backend.emplace(co_await make_s3(std::move(s3.bucket), std::move(s3.region), std::move(s3.endpoint),
                                     std::move(service_config)));
  }
  if (!*backend) co_return Err(std::move(*backend).error());
  co_return Storage(std::move(**backend), std::move(tenant_context));
}

Task<StorageResult<Storage>> Storage::with_base_path(std::string base_path,
                                                     tenant::TenantContext tenant_context) const {
  std::optional<StorageResult<StorageDispatch>> backend;
  if (const auto* l = std::get_if<local::LocalStorageService>(&backend_)) {
    // The same directory and link map: a link issued for this tenant is redeemed by any route
    // that holds the directory's storage.
    auto view = l->with_base_path(std::move(base_path), tenant_context.limits.max_file_size);
    if (!view) co_return Err(std::move(view).error());
    backend.emplace(StorageDispatch(std::in_place_index<0>, std::move(*view)));
  } else {
    const auto& s3 = std::get<s3::S3StorageService>(backend_);
    // Starts from a full copy and replaces two fields, so every other setting of the running
    // service carries over. The values used after the co_await are local copies, so nothing past
    // the suspension reads this Storage.
    ServiceConfig config = s3.config();
    config.base_path = std::move(base_path);
    config.max_file_size = tenant_context.limits.max_file_size;
    std::string bucket = s3.bucket();
    s3_client::S3Client client = s3.client();
    auto service = co_await s3::S3StorageService::create_with_client(std::move(bucket), std::move(client),
                                                                     std::move(config));
    if (!service) co_return Err(std::move(service).error());
    backend.emplace(StorageDispatch(std::in_place_index<1>, std::move(*service)));
  }
  if (!*backend) co_return Err(std::move(*backend).error());
  co_return Storage(std::move(**backend), std::move(tenant_context));
}

namespace {

constexpr std::string_view kS3Links = "S3 presigned links are served by S3 itself, not through this server";

// Bytes already in memory, handed out in pieces.
class BytesReader final : public ObjectReader {
 public:
  explicit BytesReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  // Hands out the smaller of max and what is left. Ten bytes read with max 4 come as 4, 4 and 2
  // bytes; the next read gives an empty piece, which marks the end. A max of 0 also gives an empty
  // piece, without advancing.
  Task<StorageResult<Bytes>> read(std::size_t max) override {
    std::size_t n = std::min(max, bytes_.size() - at_);
    Bytes piece(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    co_return piece;
  }

 private:
  Bytes bytes_;
  // Offset of the next unread byte. It grows by at most the remainder, so it stays within
  // bytes_.size() and the subtraction in read cannot wrap.
  std::size_t at_ = 0;
};

}  // namespace

Task<StorageResult<OpenedObject>> Storage::open(std::string key) const {
  if (const auto* l = std::get_if<local::LocalStorageService>(&backend_)) co_return co_await l->open(std::move(key));
  auto object = co_await service().get(std::move(key));
  if (!object) co_return Err(std::move(object).error());
  // The bytes in hand are what a reader gets, whatever length the backend reported for them.
  object->metadata.size = object->data.size();
  // Moves data into the reader, which is why its length had to be taken beforehand.
  co_return OpenedObject{std::move(object->metadata), std::make_unique<BytesReader>(std::move(object->data))};
}

Task<StorageResult<OpenedObject>> Storage::open_download(std::string token) const {
  if (const auto* l = std::get_if<local::LocalStorageService>(&backend_)) {
    co_return co_await l->open_download(std::move(token));
  }
  co_return Err(PlatformError::storage(std::string(kS3Links)));
}

// Completes without suspending. The claim it yields is what redeem_upload later consumes together
// with the body.
StorageResult<local::UploadClaim> Storage::claim_upload(std::string_view token,
                                                        std::optional<std::uint64_t> declared_length) const {
  if (const auto* l = std::get_if<local::LocalStorageService>(&backend_)) return l->claim_upload(token, declared_length);
  return Err(PlatformError::storage(std::string(kS3Links)));
}

Task<StorageResult<void>> Storage::redeem_upload(local::UploadClaim claim, ChunkStreamPtr chunks) const {
  if (const auto* l = std::get_if<local::LocalStorageService>(&backend_)) {
    co_return co_await l->redeem_upload(std::move(claim), std::move(chunks));
  }
  co_return Err(PlatformError::storage(std::string(kS3Links)));
}

// The check comes before the backend call, so an oversized body does not reach it. The limit
// itself is still allowed: with 10485760, a body of that many bytes passes and one of 10485761 is
// refused.
Task<StorageResult<void>> Storage::put_within_limit(std::string key, Bytes data, StorageMetadata metadata) const {
  const std::uint64_t limit = std::visit([](const auto& s) { return s.config().max_file_size; }, backend_);
  if (limit != 0 && data.size() > limit) co_return Err(file_too_large(limit));
  co_return co_await service().put(std::move(key), std::move(data), std::move(metadata));
}

// Tells the cases apart by message text: a prefix for local files, a fragment or an ending for S3.
// A change to those messages must be made here too, or missing objects turn into real failures. An
// error of another kind than Storage gives false whatever its text.
bool is_not_found(const PlatformError& error) {
  const auto* storage = error.as<PlatformError::Storage>();
  if (storage == nullptr) return false;
  std::string_view text = storage->text;
  return text.starts_with("File not found: ") || text.find("service error: NoSuchKey") != std::string_view::npos ||
         text.ends_with("(HTTP 404)");
}

}  // namespace platform::storage
