/*
 * Converts an isolate's response head into an HTTP reply and feeds the body channel to the
 * connection. to_reply judges the status first, then filters, lower-cases and merges the headers,
 * and last moves the channel into a ResponseBodySource owned by the reply. From then on the body
 * is pulled through next(), one channel receive per call.
 */
#include "request_service/stream_reply.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace request_service::stream_reply {

using common::http::BodyChunk;
using common::http::Reply;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::log::get("server_integration::service"); }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '@' and '['
  // land just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view name) {
  // all_of holds for an empty range, so emptiness needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Visible ASCII, bytes of 0x80 and above, space and horizontal tab.
bool is_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Set by the server from the way it sends the body and keeps the connection.
bool is_framing_or_hop(std::string_view lower) {
  static constexpr std::array<std::string_view, 8> k_names = {
      "connection", "content-length", "keep-alive", "proxy-connection",
      "te",         "trailer",        "transfer-encoding", "upgrade"};
  return std::find(k_names.begin(), k_names.end(), lower) != k_names.end();
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

common::async::Task<BodyChunk> ResponseBodySource::next() {
  auto chunk = co_await body_.recv();
  if (!chunk) {
    // The error is asked for before the end is reported; otherwise a truncated body would pass as
    // complete.
    if (const auto* error = body_.error()) co_return BodyChunk::fail(error->to_string());
    co_return BodyChunk::end();
  }
  // The chunk handed out is only a view, so its bytes must outlive this coroutine's frame.
  current_ = std::move(*chunk);
  co_return BodyChunk::of(
      std::string_view(reinterpret_cast<const char*>(current_.data()), current_.size()));
}

Reply to_reply(runtime::types::StreamingHttpResponse head) {
  if (head.status < 200 || head.status > 999) {
    log()->error("Isolate answered with status {}, which cannot be sent; answering 500",
                 head.status);
    return Reply::empty(500);
  }
  Reply reply(head.status);
  auto& out = reply.headers();
  out.reserve(head.headers.size());
  for (auto& [name, value] : head.headers) {
    if (!is_token(name) || !is_field_value(value)) {
      log()->warn("Isolate response header left out (not a valid field): \"{}\"", name);
      continue;
    }
    std::string key = lower(name);
    if (is_framing_or_hop(key)) continue;
    // Cookie values may hold commas, as in an Expires date, so joined cookies could not be told
    // apart.
    if (key != "set-cookie") {
      // Searches the headers kept so far: "Vary: a" followed by "vary: b" ends as one "vary: a,
      // b".
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == key; });
      if (same != out.end()) {
        same->second.append(", ").append(value);
        continue;
      }
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  reply.body() = std::unique_ptr<common::http::BodySource>(
      std::make_unique<ResponseBodySource>(std::move(head.body)));
  return reply;
}

}  // namespace request_service::stream_reply
