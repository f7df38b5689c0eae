// The object storage interface that both backends implement, the storage configuration and the
// chunk stream of streamed uploads. Services are shared: every operation may run concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/task.hpp"
#include "platform/error.hpp"
#include "platform/storage/records.hpp"

namespace platform::storage {

using error::PlatformError;
template <class T>
using StorageResult = common::Result<T, PlatformError>;

using Bytes = std::vector<std::uint8_t>;

// Which backend to build and where it keeps its objects.
struct LocalBackend {
  std::string path;
};
struct S3Backend {
  std::string bucket;
  std::string region;
  std::optional<std::string> endpoint;
};
using StorageBackend = std::variant<LocalBackend, S3Backend>;

// The settings a backend keeps (owned copy, never changed after construction).
struct ServiceConfig {
  std::string base_path;                       // the tenant's prefix; every key is relative to it
  std::vector<std::string> allowed_content_types;  // empty: every content type is allowed
  std::optional<std::string> url_base;         // put in front of local link paths
  std::uint64_t upload_url_ttl_secs = 900;
  std::uint64_t max_file_size = 0;  // bytes; bound of upload links and of streamed uploads
  bool strict_delete = true;        // local: deleting a missing object is an error
};

struct StorageConfig {
  StorageBackend backend;
  std::string base_path;
  std::vector<std::string> allowed_content_types;
  std::optional<std::string> url_base;
  std::uint64_t upload_url_ttl_secs = 900;
  std::uint64_t max_file_size = 0;
  bool strict_delete = true;

  ServiceConfig service_config() const {
    return ServiceConfig{base_path, allowed_content_types, url_base, upload_url_ttl_secs,
                         max_file_size, strict_delete};
  }
};

// An asynchronous stream of upload chunks; each item is bytes or an error, nullopt at the end.
// Owned by the one operation that consumes it, and read by one task at a time.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual common::async::Task<std::optional<StorageResult<Bytes>>> next() = 0;
};
using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

// A stream over items prepared in advance (tests, and callers that already hold the data).
class VectorChunkStream final : public ChunkStream {
 public:
  explicit VectorChunkStream(std::deque<StorageResult<Bytes>> items) : items_(std::move(items)) {}
  common::async::Task<std::optional<StorageResult<Bytes>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return std::optional<StorageResult<Bytes>>(std::move(item));
  }

 private:
  std::deque<StorageResult<Bytes>> items_;
};

// The content of an opened object, read in pieces; each read returns at most `max` bytes and an
// empty piece at the end. Owned by one reader task at a time.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual common::async::Task<StorageResult<Bytes>> read(std::size_t max) = 0;
};

// An object opened for a streamed read: its metadata (size as stored) and its content.
struct OpenedObject {
  StorageMetadata metadata;
  std::unique_ptr<ObjectReader> reader;
};

// The bytes of an object together with its metadata.
struct StoredObject {
  Bytes data;
  StorageMetadata metadata;
};

// The nine storage operations. Every failure is a PlatformError of kind Storage, except a refused
// key or base path (InvalidKey) and an error item of a chunk stream (returned as it came).
class StorageService {
 public:
  virtual ~StorageService() = default;

  // A link through which a client uploads at most `size` bytes of `content_type` under `key`.
  virtual common::async::Task<StorageResult<PresignedUrl>> generate_upload_url(
      std::string key, std::string content_type, std::uint64_t size) const = 0;
  // Stores the whole content under the key, replacing any object there.
  virtual common::async::Task<StorageResult<void>> put(std::string key, Bytes data,
                                                       StorageMetadata metadata) const = 0;
  // Stores what the stream delivers; an error item ends the operation with that error.
  virtual common::async::Task<StorageResult<void>> put_stream(std::string key, ChunkStreamPtr chunks,
                                                              StorageMetadata metadata) const = 0;
  virtual common::async::Task<StorageResult<StoredObject>> get(std::string key) const = 0;
  // A link through which a client reads the object (which must exist) for `lifetime`.
  virtual common::async::Task<StorageResult<PresignedUrl>> generate_download_url(
      std::string key, std::chrono::seconds lifetime) const = 0;
  // Removes the object and its metadata (the operation called `delete`).
  virtual common::async::Task<StorageResult<void>> delete_object(std::string key) const = 0;
  // At most `limit` objects whose keys begin with `prefix`.
  virtual common::async::Task<StorageResult<std::vector<StorageObjectInfo>>> list(
      std::string prefix, std::size_t limit) const = 0;
  virtual common::async::Task<StorageResult<StorageMetadata>> get_metadata(std::string key) const = 0;
  // Stores an upload made through a link of generate_upload_url; the token names the key.
  virtual common::async::Task<StorageResult<void>> put_with_token(std::string token,
                                                                  Bytes data) const = 0;
};

}  // namespace platform::storage
