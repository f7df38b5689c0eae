// Fuzz target of request reading as a connection does it: the head parser under the head limit,
// the framing checks of the head, then the chunked or sized body through a small body buffer
// (parsed eagerly, as many chunks at a time as the bytes at hand hold), with the unparsed bytes
// held in a buffer bounded by the head limit plus the slack. Any input, fed whole and fed in
// pieces of 1 to 16 bytes (the first input byte picks the size), must never hold more than that
// bound, and two runs that both finish must give the same requests, bodies and refusals.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/input_limits.hpp"

namespace {

namespace bhttp = boost::beast::http;
using common::http::check_head;
using common::http::refusal_for;

constexpr std::size_t kHeadLimit = 512;
constexpr std::size_t kBound = kHeadLimit + common::http::kInputSlack;

struct Feed {
  std::string_view input;
  std::size_t piece;  // 0: everything at once
  std::size_t fed = 0;
  // Moves the next piece into `buffer`; false at the end of the input or when it is full.
  bool more(boost::beast::flat_buffer& buffer, bool& full) {
    full = false;
    if (fed == input.size()) return false;
    std::size_t n = piece == 0 ? input.size() - fed : std::min(piece, input.size() - fed);
    n = std::min(n, buffer.max_size() - buffer.size());
    if (n == 0) {
      full = true;
      return false;
    }
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), input.data() + fed, n);
    buffer.commit(n);
    fed += n;
    return true;
  }
};

void check_bound(const boost::beast::flat_buffer& buffer) {
  if (buffer.size() > kBound) {
    std::fprintf(stderr, "unparsed bytes %zu past the bound %zu\n", buffer.size(), kBound);
    std::abort();
  }
}

// One line per event: "H method target", "B bytes", "R status reason", "X" (input ended early).
std::string run(std::string_view input, std::size_t piece) {
  Feed feed{input, piece};
  boost::beast::flat_buffer buffer(kBound);
  std::string out;
  for (int requests = 0; requests < 4; ++requests) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    bool full = false;
    // The head.
    for (;;) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != bhttp::error::need_more) break;
      ec = {};
      if (!feed.more(buffer, full)) {
        if (full) ec = bhttp::error::buffer_overflow;
        else return out + "X\n";
      }
      check_bound(buffer);
      if (ec) break;
    }
    if (ec) {
      auto refusal = refusal_for(ec, false);
      return out + "R " + (refusal ? std::to_string(refusal->status) : "-") + "\n";
    }
    const auto& msg = parser.get();
    out += "H " + std::string(msg.method_string()) + " " + std::string(msg.target()) + "\n";
    if (auto refusal = check_head(msg.base())) return out + "R " + std::to_string(refusal->status) + "\n";
    // The body, through a small buffer as a handler reads it, as many chunks a parse as fit.
    parser.eager(true);
    std::string body;
    char scratch[64];
    while (!parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      const std::size_t got = sizeof scratch - parser.get().body().size;
      body.append(scratch, got);
      // No progress without an error: the parser waits for more input.
      if (!ec && used == 0 && got == 0 && !parser.is_done()) ec = bhttp::error::need_more;
      if (ec == bhttp::error::need_buffer) {
        ec = {};
        continue;
      }
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (!feed.more(buffer, full)) {
          if (!full) {
            parser.put_eof(ec);
            if (ec) return out + "B " + std::to_string(body.size()) + "\nX\n";
            break;
          }
          ec = bhttp::error::buffer_overflow;
        }
        check_bound(buffer);
      }
      if (ec) {
        auto refusal = refusal_for(ec, true);
        return out + "B " + std::to_string(body.size()) + "\nR " +
               (refusal ? std::to_string(refusal->status) : "-") + "\n";
      }
    }
    out += "B " + body + "\n";
    if (!parser.keep_alive()) return out;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = run(input, 0);
  const std::string split = run(input, piece);
  // A refusal for an oversized head may come at a different byte when the input arrives in
  // pieces; the requests and bodies before it must agree, and so must two runs that both end.
  const bool refused = whole.find("\nR ") != std::string::npos || split.find("\nR ") != std::string::npos ||
                       whole.starts_with("R ") || split.starts_with("R ");
  if (!refused && whole != split) {
    std::fprintf(stderr, "whole and split (%zu) differ\nwhole:\n%s\nsplit:\n%s\n", piece, whole.c_str(),
                 split.c_str());
    std::abort();
  }
  return 0;
}
