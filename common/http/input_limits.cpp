#include "common/http/input_limits.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/async/timer.hpp"

namespace common::http {

namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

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

std::uint64_t default_capacity() {
  constexpr std::uint64_t kMax = std::uint64_t{512} << 20;
  if (const char* env = std::getenv("BRISENDAL_REQUEST_BODY_BUDGET")) {
    std::string_view text(env);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) return value;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kMax;
  return std::min(kMax, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4);
}

}  // namespace

std::optional<InputRefusal> check_head(const bhttp::request_header<>& head) {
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

BodyBudget& BodyBudget::process() {
  static BodyBudget budget(default_capacity());
  return budget;
}

bool BodyBudget::try_take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ || used > capacity_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

async::Task<bool> BodyBudget::take(std::uint64_t bytes, std::chrono::milliseconds wait) {
  if (try_take(bytes)) co_return true;
  if (bytes > capacity_) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A wake-up may go to another waiter: look again at least every 50 ms.
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    co_await (freed_.notified() || async::sleep_until(next));
    if (try_take(bytes)) co_return true;
  }
  co_return false;
}

void BodyBudget::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  freed_.notify_waiters();
}

BodyLease::BodyLease(BodyLease&& other) noexcept : budget_(other.budget_), held_(other.held_) {
  other.held_ = 0;
}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

bool BodyLease::grow_to(std::uint64_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_ || !budget_->try_take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyLease::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

}  // namespace common::http
