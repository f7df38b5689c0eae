// Timers behind setTimeout/clearTimeout: each timer is a pending async op of the isolate, settled
// on the isolate's scheduler once its delay has passed (or at once when cancelled). Timers fire
// in deadline order, equal deadlines in id order. Isolate thread only; dropped with the isolate.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"
#include "runtime/host/op_state.hpp"

namespace runtime::ops::web_apis {

// The isolate's pending timers, one steady timer armed for the earliest deadline.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimerQueue(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // Settles `completer` with true once `delay` has passed. A second start of a pending id
  // replaces it (the earlier one settles with false).
  void start(std::uint64_t id, std::chrono::milliseconds delay, host::Completer completer);
  // Settles the timer's op with false at once; false when `id` is not pending.
  bool cancel(std::uint64_t id);
  std::size_t pending() const { return deadlines_.size(); }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  void arm();
  void fire(std::uint64_t generation);

  boost::asio::steady_timer timer_;
  std::map<Key, host::Completer> due_;
  std::unordered_map<std::uint64_t, Clock::time_point> deadlines_;
  // The deadline the steady timer waits for (max: no wait), and the wait's generation: a wait
  // replaced by a later arm() is ignored when it completes.
  Clock::time_point armed_for_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
};

// The isolate's timer queue, created on first use on the runtime's scheduler.
std::shared_ptr<TimerQueue> ensure_timers(host::OpState& state,
                                          const boost::asio::any_io_executor& executor);

// (timer id, delay in ms) -> promise of true (fired) or false (cancelled). Pending until then.
host::AsyncOpResult op_timer_start(host::OpCall& call);
// (timer id) -> nothing; settles a pending timer's op with false.
host::OpResult op_timer_cancel(host::OpCall& call);

}  // namespace runtime::ops::web_apis
