// Timers on the current coroutine's executor: sleep_for/sleep_until and Interval (absolute
// deadlines; missed ticks are delivered at once). Brings Asio's `a || b` / `a && b` operators.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"

namespace common::async {

// `co_await (notify.notified() || sleep_for(5ms))`: the first to finish wins, the other is
// cancelled and consumes nothing. Code outside common::async brings the operators in with
// `using namespace boost::asio::experimental::awaitable_operators;`. Asio delivers the
// cancellation on the coroutine's executor: run a select on a single-threaded scheduler or a
// strand, never directly on a MultiThreadScheduler's executor.
using namespace boost::asio::experimental::awaitable_operators;

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Waits `d` on the awaiting coroutine's executor. Cancellable (throws operation_aborted).
Task<void> sleep_for(Duration d);
// Waits until `deadline` (at once if it has passed).
Task<void> sleep_until(TimePoint deadline);

// Ticks at start, start + period, start + 2 * period, ...; a tick that is already due completes at
// once, so ticks missed while the caller was busy are delivered back to back. One waiter at a time.
class Interval {
 public:
  // First tick at once.
  Interval(Executor executor, Duration period);
  // First tick at `start`.
  Interval(Executor executor, TimePoint start, Duration period);

  // Waits for the next deadline and returns it.
  Task<TimePoint> tick();
  // Next tick one period from now.
  void reset();
  Duration period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  TimePoint next_;
  Duration period_;
};

}  // namespace common::async
