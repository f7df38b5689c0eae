// What a client may send, bounded in one place for every server of this layer: the framing rules of
// a request head (transfer codings, Host), the bound on chunk-size lines and trailers and the
// body's total deadline (the budget of bodies in memory is in body_budget.hpp).
// Thread rule: pure functions and constants, callable from any thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>


namespace common::http {

// Bytes beyond the head limit that a connection keeps unparsed at once. A chunk-size line with its
// extensions, or a trailer section, must fit in the head limit plus this; a longer one is refused
// before it costs more memory.
inline constexpr std::size_t kInputSlack = 8 * 1024;

// Why a request is answered and its connection closed before any handler runs.
struct InputRefusal {
  unsigned status;
  std::string_view reason;  // the plain-text body, also the log line's cause
};

// Framing rules of a request head: an HTTP/1.0 request with any Transfer-Encoding is 400; a
// Transfer-Encoding whose final coding is not "chunked" (or that names "chunked" twice) is 400;
// any other coding before "chunked" is 501;
// Transfer-Encoding together with Content-Length is 400; an HTTP/1.1 request without Host or with
// more than one Host field is 400. nullopt when the head may be served.
std::optional<InputRefusal> check_head(const boost::beast::http::request_header<>& head);

// The refusal for a parser or read error met while reading a head (`in_body` false) or a body:
// an oversized head or trailer 431, an oversized chunk line 400, a malformed message 400; nullopt
// for a vanished client or an operation that was cancelled (nothing to answer).
std::optional<InputRefusal> refusal_for(const boost::system::error_code& ec, bool in_body);

// The latest moment a body may finish arriving: `grace` after its first read, plus one second per
// `min_rate` bytes received so far (a slow upload keeps going as long as it keeps this rate).
std::chrono::steady_clock::time_point body_deadline(std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received,
                                                    std::chrono::milliseconds grace,
                                                    std::uint64_t min_rate);

}  // namespace common::http
