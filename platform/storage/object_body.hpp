// An HTTP reply body streamed from an opened object: one piece of at most kPieceBytes is held at a
// time and the next is read only once the connection has written the previous one, so a client
// that reads slowly costs one piece, not the object. For the HTTP routes that serve objects (they
// link the HTTP layer; the storage itself does not). Used by its connection's task alone.
#pragma once

#include <memory>
#include <string>

#include "common/http/reply.hpp"
#include "platform/storage/service.hpp"

namespace platform::storage {

class ObjectBody final : public common::http::BodySource {
 public:
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  explicit ObjectBody(std::unique_ptr<ObjectReader> reader) : reader_(std::move(reader)) {}

  common::async::Task<common::http::BodyChunk> next() override {
    auto piece = co_await reader_->read(kPieceBytes);
    if (!piece) co_return common::http::BodyChunk::fail(piece.error().to_string());
    piece_ = std::move(*piece);
    if (piece_.empty()) co_return common::http::BodyChunk::end();
    co_return common::http::BodyChunk::of(
        std::string_view(reinterpret_cast<const char*>(piece_.data()), piece_.size()));
  }

 private:
  std::unique_ptr<ObjectReader> reader_;
  Bytes piece_;
};

// The object's content as a streamed reply of `content_type` under the size its metadata records
// (the connection cuts off a body that turns out shorter or longer).
inline common::http::Reply object_reply(unsigned status, OpenedObject object, std::string_view content_type) {
  auto reply = common::http::Reply::stream(status, std::make_unique<ObjectBody>(std::move(object.reader)),
                                           content_type);
  reply.header("content-length", std::to_string(object.metadata.size));
  return reply;
}

}  // namespace platform::storage
