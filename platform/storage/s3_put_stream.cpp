// Streamed upload of the S3 backend: the stream is read into a buffer; below one part it becomes
// one PutObject, otherwise a multipart upload whose full parts are sent while the stream is read.
// A failure after the upload was opened aborts it, so no parts are left behind.
#include <fmt/format.h>

#include "platform/storage/s3.hpp"

namespace platform::storage::s3 {

using common::Err;
using common::async::Task;
using error::PlatformError;

Task<StorageResult<void>> S3StorageService::put_stream(std::string key, ChunkStreamPtr chunks,
                                                       StorageMetadata metadata) const {
  auto object = object_key(key, KeyUse::Store);
  if (!object) co_return Err(std::move(object).error());
  std::map<std::string, std::string> meta = metadata.tags;
  if (metadata.filename) meta["filename"] = *metadata.filename;

  Bytes buffer;
  std::optional<std::string> upload_id;
  int part_number = 1;
  std::vector<s3_client::CompletedPart> parts;
  std::uint64_t total = 0;
  std::optional<PlatformError> failure;

  // Sends one part; records its entity tag or sets `failure`.
  auto send_part = [&](Bytes body, const char* what) -> Task<void> {
    auto etag = co_await client_.upload_part(bucket_, *object, *upload_id, part_number, std::move(body));
    if (!etag) {
      failure = PlatformError::storage(fmt::format("{} {}: {}", what, part_number, etag.error().description()));
    } else if (!*etag || (*etag)->empty()) {
      failure = PlatformError::storage(fmt::format("{} {}: the answer carries no entity tag", what, part_number));
    } else {
      parts.push_back({part_number, std::move(**etag)});
      ++part_number;
    }
  };

  while (!failure) {
    auto item = co_await chunks->next();
    if (!item) break;
    if (!*item) {
      failure = std::move(*item).error();
      break;
    }
    Bytes& chunk = item->value();
    if (chunk.size() > config_.max_file_size - total) {  // total never passes the maximum
      failure = PlatformError::storage(fmt::format("File size exceeds maximum {}", config_.max_file_size));
      break;
    }
    total += chunk.size();
    if (buffer.empty()) {
      buffer = std::move(chunk);
    } else {
      buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    }
    if (!upload_id && buffer.size() >= kPartSize) {
      auto created = co_await client_.create_multipart_upload(bucket_, *object, metadata.content_type, meta);
      if (!created) {
        co_return Err(PlatformError::storage("Failed to initiate multipart upload: " + created.error().description()));
      }
      if (!*created) co_return Err(PlatformError::storage("Missing upload_id from S3 multipart initiation"));
      upload_id = std::move(**created);
    }
    while (upload_id && !failure && buffer.size() >= kPartSize) {
      Bytes part(buffer.begin(), buffer.begin() + kPartSize);
      buffer.erase(buffer.begin(), buffer.begin() + kPartSize);
      co_await send_part(std::move(part), "Failed to upload multipart part");
    }
  }
  chunks.reset();

  if (!failure && upload_id) {
    if (!buffer.empty()) co_await send_part(std::move(buffer), "Failed to upload final multipart part");
    if (!failure) {
      auto done = co_await client_.complete_multipart_upload(bucket_, *object, *upload_id, std::move(parts));
      if (done) co_return StorageResult<void>{};
      failure = PlatformError::storage("Failed to complete multipart upload: " + done.error().description());
    }
  }
  if (failure) {
    if (upload_id) (void)co_await client_.abort_multipart_upload(bucket_, *object, *upload_id);
    co_return Err(std::move(*failure));
  }
  // A named request: GCC 12 mishandles braced temporaries inside co_await expressions.
  s3_client::PutObjectInput input{bucket_, *object, std::move(buffer), metadata.content_type, std::move(meta)};
  auto put = co_await client_.put_object(std::move(input));
  if (!put) co_return Err(PlatformError::storage("Failed to upload stream to S3: " + put.error().description()));
  co_return StorageResult<void>{};
}

}  // namespace platform::storage::s3
