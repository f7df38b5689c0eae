// What a client may send, bounded in one place for every server of this layer: the framing rules of
// a request head (transfer codings, Host), the bound on chunk-size lines and trailers, the body's
// total deadline, and the process-wide budget of request bodies held whole in memory.
// Thread rule: check_head() and the deadline helpers are pure; BodyBudget and its leases may be
// used from any thread (one atomic counter, wake-ups through a Notify).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"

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

// Framing rules of a request head: a Transfer-Encoding whose final coding is not "chunked"
// (or that names "chunked" twice) is 400; any other coding before "chunked" is 501;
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

// The bytes of request bodies that handlers hold whole in memory at once, across the process.
// A body is admitted (its declared length taken from the budget) before its first byte is read;
// a body without a declared length takes room as it grows.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The process's budget: "BRISENDAL_REQUEST_BODY_BUDGET" bytes when that variable holds a
  // positive number, else a quarter of the machine's memory, at most 512 MiB.
  static BodyBudget& process();

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  // Takes `bytes` when they fit now.
  bool try_take(std::uint64_t bytes);
  // Takes `bytes`, waiting up to `wait` for room; false when none came free in time.
  async::Task<bool> take(std::uint64_t bytes, std::chrono::milliseconds wait);
  void give_back(std::uint64_t bytes);

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
  async::Notify freed_;
};

// Room held in a BodyBudget, given back when the lease ends.
class BodyLease {
 public:
  BodyLease() = default;
  explicit BodyLease(BodyBudget& budget) : budget_(&budget) {}
  BodyLease(BodyLease&& other) noexcept;
  BodyLease& operator=(BodyLease&& other) noexcept;
  ~BodyLease() { release(); }

  BodyBudget* budget() const { return budget_; }
  std::uint64_t held() const { return held_; }
  // Adds bytes taken from the budget by the caller.
  void add(std::uint64_t bytes) { held_ += bytes; }
  // Holds at least `bytes` in all, taking the difference now; false when it does not fit.
  bool grow_to(std::uint64_t bytes);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::uint64_t held_ = 0;
};

// How long a body waits for room in the budget before it is answered 503.
inline constexpr std::chrono::milliseconds kBodyBudgetWait{5'000};
// Seconds a client answered 503 for want of body room is told to wait ("retry-after").
inline constexpr std::string_view kBodyBudgetRetryAfter = "2";

}  // namespace common::http
