// Reply: what a handler answers — a status, ordered headers and a body that is empty, owned text,
// bytes of a shared immutable buffer (never copied) or a stream pulled from a BodySource.
// Thread rule: a value moved from the handler to its connection; a BodySource is used by that
// connection's task alone and released as soon as the transfer ends, fails or the client leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/task.hpp"
#include "common/http/error.hpp"
#include "common/json.hpp"

namespace common::http {

// Bytes owned elsewhere: `owner` keeps them alive for as long as the reply needs them.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;

  static SharedBytes of(std::shared_ptr<const std::string> text) {
    std::string_view view(*text);
    return {std::move(text), view};
  }
};

// One step of a streamed body: data (valid until the next call to next()), the end of the body,
// or an error that aborts the transfer (the client sees a cut connection, never a complete body).
struct BodyChunk {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string_view data;
  std::string error;

  static BodyChunk of(std::string_view bytes) { return {Kind::Data, bytes, {}}; }
  static BodyChunk end() { return {Kind::End, {}, {}}; }
  static BodyChunk fail(std::string message) { return {Kind::Error, {}, std::move(message)}; }
};

// A producer of a streamed body. next() is awaited again only after the previous chunk has been
// written to the socket (that is the backpressure). Its waits must honour Asio cancellation: a
// server that shuts down or gives up on a client cancels a pending next() and then drops the
// source.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual async::Task<BodyChunk> next() = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Reply {
 public:
  using Body = std::variant<std::monostate, std::string, SharedBytes, std::unique_ptr<BodySource>>;

  Reply() = default;
  explicit Reply(unsigned status) : status_(status) {}

  static Reply empty(unsigned status) { return Reply(status); }
  static Reply text(unsigned status, std::string body,
                    std::string_view content_type = "text/plain; charset=utf-8");
  // Compact JSON through common::json_dump (key order kept), "application/json".
  static Reply json(unsigned status, const Json& value);
  static Reply bytes(unsigned status, SharedBytes body, std::string_view content_type);
  // Chunked transfer (close-delimited for an HTTP/1.0 client).
  static Reply stream(unsigned status, std::unique_ptr<BodySource> source,
                      std::string_view content_type);
  // The error's status with its message as plain text.
  static Reply from_error(const HttpError& error);

  // Appends a header (a name may repeat). Framing and hop-by-hop headers are dropped when the
  // reply is sent, and a value holding CR, LF or NUL turns the reply into a 500 before anything
  // is written.
  Reply& header(std::string name, std::string value) &;
  Reply&& header(std::string name, std::string value) && {
    return std::move(header(std::move(name), std::move(value)));
  }
  // Replaces every header of that name (case-insensitive) by one.
  Reply& set_header(std::string_view name, std::string value);
  // First value of a header (case-insensitive).
  std::optional<std::string_view> find_header(std::string_view name) const;

  unsigned status() const { return status_; }
  void set_status(unsigned status) { status_ = status; }
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  Body& body() { return body_; }
  const Body& body() const { return body_; }
  // The bytes of an empty, text or shared body (nothing for a stream).
  std::string_view fixed_body() const;

 private:
  unsigned status_ = 200;
  Headers headers_;
  Body body_;
};

}  // namespace common::http
