// A chunk stream over any source of body pieces (an HTTP request body, say): small reads are
// gathered into pieces of up to kPieceBytes, one piece in flight, so storage writes stay few and
// memory stays bounded. Read by one task at a time, like every chunk stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/storage/service.hpp"

namespace platform::storage {

// `Source::read_chunk()` yields Result<optional<string_view>, E>: a piece, nullopt at the end, or
// an error. A failed read ends the stream with an error item and is handed to `on_error` first,
// so the caller can tell a client's failure from a storage one.
template <class Source, class E>
class GatheredChunks final : public ChunkStream {
 public:
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  GatheredChunks(Source& source, std::function<void(E)> on_error)
      : source_(&source), on_error_(std::move(on_error)) {}

  common::async::Task<std::optional<StorageResult<Bytes>>> next() override {
    if (ended_) co_return std::nullopt;
    Bytes piece;
    while (piece.size() < kPieceBytes) {
      auto chunk = co_await source_->read_chunk();
      if (!chunk) {
        ended_ = true;
        if (on_error_) on_error_(std::move(chunk).error());
        co_return StorageResult<Bytes>(common::Err(error::PlatformError::storage("stream read failed")));
      }
      if (!*chunk) {
        ended_ = true;
        break;
      }
      if (piece.empty()) piece.reserve(kPieceBytes);
      piece.insert(piece.end(), (*chunk)->begin(), (*chunk)->end());
    }
    if (piece.empty()) co_return std::nullopt;
    co_return StorageResult<Bytes>(std::move(piece));
  }

 private:
  Source* source_;
  std::function<void(E)> on_error_;
  bool ended_ = false;
};

}  // namespace platform::storage
