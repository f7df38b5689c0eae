/*
 * Suspends coroutines on steady-clock timers, and keeps a fixed-rate tick whose next deadline is
 * counted from the previous deadline rather than from the moment the caller resumed.
 */
#include "common/async/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::async {

Task<void> sleep_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Interval::Interval(Executor executor, Duration period)
    : Interval(std::move(executor), std::chrono::steady_clock::now(), period) {}

// A zero or negative period becomes one clock tick, so deadlines still move forward.
Interval::Interval(Executor executor, TimePoint start, Duration period)
    : timer_(std::move(executor)),
      next_(start),
      period_(period <= Duration::zero() ? Duration(1) : period) {}

Task<TimePoint> Interval::tick() {
  TimePoint due = next_;
  timer_.expires_at(due);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // Reached only when the wait succeeds: a cancelled wait throws above and leaves next_ at the
  // same deadline.
  next_ = due + period_;
  co_return due;
}

void Interval::reset() { next_ = std::chrono::steady_clock::now() + period_; }

}  // namespace common::async
