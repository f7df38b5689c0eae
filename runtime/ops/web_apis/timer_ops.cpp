/*
 * Keeps pending timers in two maps that must change together: due_, ordered by deadline and id,
 * and deadlines_, which finds a timer's key from its id. start and cancel edit both and then call
 * arm, which keeps one steady timer waiting for the earliest deadline. When that wait ends, fire
 * settles what is due and arms again.
 */
#include "runtime/ops/web_apis/timer_ops.hpp"

#include <vector>

#include "runtime/host/js_runtime.hpp"

namespace runtime::ops::web_apis {

void TimerQueue::start(std::uint64_t id, std::chrono::milliseconds delay,
                       host::Completer completer) {
  // Without this, emplace would leave the old deadline in deadlines_ while due_ gained a second
  // entry for the same id.
  cancel(id);
  const Clock::time_point deadline = Clock::now() + delay;
  due_.emplace(Key{deadline, id}, std::move(completer));
  deadlines_.emplace(id, deadline);
  arm();
}

bool TimerQueue::cancel(std::uint64_t id) {
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  auto node = due_.extract(Key{it->second, id});
  deadlines_.erase(it);
  if (!node.empty()) node.mapped().resolve(host::OpValue(false));
  arm();
  return true;
}

void TimerQueue::arm() {
  if (due_.empty()) {
    if (armed_for_ != Clock::time_point::max()) {
      // A wait that has already completed can no longer be cancelled, so the new generation makes
      // fire ignore its handler.
      ++generation_;
      armed_for_ = Clock::time_point::max();
      timer_.cancel();
    }
    return;
  }
  const Clock::time_point next = due_.begin()->first.first;
  if (next == armed_for_) return;
  armed_for_ = next;
  const std::uint64_t generation = ++generation_;
  timer_.expires_at(next);
  // The queue may be dropped with the isolate while a wait is pending: the wait then ends
  // aborted and must not touch it.
  timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->fire(generation);
  });
}

void TimerQueue::fire(std::uint64_t generation) {
  if (generation != generation_) return;
  // That wait is spent. If armed_for_ kept its value, arm could take an unchanged deadline for one
  // still being waited for.
  armed_for_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  std::vector<host::Completer> ready;
  while (!due_.empty() && due_.begin()->first.first <= now) {
    auto node = due_.extract(due_.begin());
    deadlines_.erase(node.key().second);
    ready.push_back(std::move(node.mapped()));
  }
  // Both maps are final and the next wait is set before a completer resolves, so resolving cannot
  // disturb the loop above.
  arm();
  for (auto& completer : ready) completer.resolve(host::OpValue(true));
}

std::shared_ptr<TimerQueue> ensure_timers(host::OpState& state,
                                          const boost::asio::any_io_executor& executor) {
  auto& slot = state.borrow_or_default<std::shared_ptr<TimerQueue>>();
  if (!slot) slot = std::make_shared<TimerQueue>(executor);
  return slot;
}

host::AsyncOpResult op_timer_start(host::OpCall& call) {
  HOST_TRY(id, call.u64(0));
  HOST_TRY(delay_ms, call.u64(1));
  auto timers = ensure_timers(call.state(), call.runtime().executor());
  // Longer delays than this are not meaningful for an isolate and would overflow the clock.
  constexpr std::uint64_t k_max_delay_ms = 2147483647;
  const auto delay = std::chrono::milliseconds(delay_ms < k_max_delay_ms ? delay_ms : k_max_delay_ms);
  timers->start(id, delay, call.defer());
  return host::AsyncOpResult::deferred();
}

host::OpResult op_timer_cancel(host::OpCall& call) {
  HOST_TRY(id, call.u64(0));
  // Only borrows, so cancelling before the first timer does not create a queue.
  if (auto* timers = call.state().try_borrow<std::shared_ptr<TimerQueue>>(); timers && *timers) {
    (*timers)->cancel(id);
  }
  return host::OpValue{};
}

}  // namespace runtime::ops::web_apis
