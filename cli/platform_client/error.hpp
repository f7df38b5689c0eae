// The platform client's error: a request that got no reply, a reply outside 2xx, or a reply body
// that does not decode. Thread rule: a plain value.
#pragma once

#include <cstdint>
#include <string>

namespace brisendal::platform_client {

struct ClientError {
  enum class Kind {
    Request,  // no reply: refused connection, unresolvable host, broken connection, invalid URL
    Status,   // a reply outside 200 to 299
    Decode,   // a reply body that is not the JSON the operation expects
  };

  Kind kind = Kind::Request;
  // The HTTP layer's text, the server's "error" text (may be empty), or the decoder's text.
  std::string detail;
  // The reply's status (Status only).
  std::uint16_t status = 0;

  // "request to the platform server failed: {detail}", "platform server answered {status}:
  // {detail}" (just "platform server answered {status}" without a text), or "unreadable reply from
  // the platform server: {detail}".
  std::string to_string() const;
};

}  // namespace brisendal::platform_client
