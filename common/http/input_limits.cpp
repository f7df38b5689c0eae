#include "common/http/input_limits.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>


namespace common::http {

namespace bhttp = boost::beast::http;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks the codings of every Transfer-Encoding field, read as one list.
std::optional<InputRefusal> check_codings(const bhttp::request_header<>& head) {
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return std::nullopt;
  std::string_view final_coding;
  bool chunked_before = false;
  bool other_before = false;
  bool any = false;
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    for (;;) {
      const auto comma = rest.find(',');
      const auto element = trim(rest.substr(0, comma));
      if (!element.empty()) {
        if (any && boost::beast::iequals(final_coding, "chunked")) chunked_before = true;
        else if (any) other_before = true;
        final_coding = element;
        any = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  static constexpr InputRefusal kNotChunked{
      400, "transfer-encoding must end with chunked, once (the body length is otherwise unknown)"};
  if (!any || !boost::beast::iequals(final_coding, "chunked") || chunked_before) return kNotChunked;
  if (other_before) return InputRefusal{501, "transfer codings other than chunked are not supported"};
  if (head.count(bhttp::field::content_length) != 0)
    return InputRefusal{400, "transfer-encoding and content-length must not both be sent"};
  return std::nullopt;
}

}  // namespace

std::optional<InputRefusal> check_head(const bhttp::request_header<>& head) {
  // HTTP/1.0 has no transfer codings: a peer that sends one anyway may frame the body otherwise
  // than this server would, so the message's framing is faulty whatever else it says.
  if (head.version() < 11 && head.count(bhttp::field::transfer_encoding) != 0)
    return InputRefusal{400, "an HTTP/1.0 request must not use transfer-encoding"};
  if (auto refusal = check_codings(head)) return refusal;
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1) return InputRefusal{400, "more than one host header"};
  if (hosts == 0 && head.version() >= 11) return InputRefusal{400, "an HTTP/1.1 request must name its host"};
  return std::nullopt;
}

std::optional<InputRefusal> refusal_for(const boost::system::error_code& ec, bool in_body) {
  if (!ec || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == boost::asio::error::operation_aborted || ec == boost::beast::error::timeout)
    return std::nullopt;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return std::nullopt;
  if (ec == bhttp::error::header_limit) return InputRefusal{431, "request header fields too large"};
  if (ec == bhttp::error::buffer_overflow)
    return in_body ? InputRefusal{431, "chunk extension or trailer section too large"}
                   : InputRefusal{431, "request header fields too large"};
  if (ec == bhttp::error::body_limit) return InputRefusal{413, "request body too large"};
  return InputRefusal{400, in_body ? "malformed chunked body" : "malformed request head"};
}

std::chrono::steady_clock::time_point body_deadline(std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received,
                                                    std::chrono::milliseconds grace,
                                                    std::uint64_t min_rate) {
  if (min_rate == 0) return start + grace;
  // Milliseconds the bytes so far have earned, capped so the sum cannot overflow.
  const std::uint64_t earned = std::min<std::uint64_t>(received / min_rate * 1000 +
                                                           received % min_rate * 1000 / min_rate,
                                                       std::uint64_t{1} << 40);
  return start + grace + std::chrono::milliseconds(earned);
}

}  // namespace common::http
