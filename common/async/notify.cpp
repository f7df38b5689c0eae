#include "common/async/notify.hpp"

namespace common::async {
namespace detail {

class NotifyState : public std::enable_shared_from_this<NotifyState> {
 public:
  // Completes with whether the waiter took the permit or a single wake-up (true), or was woken
  // with everyone else (false).
  using Waiters = WaitList<bool, bool>;

  void notify(bool all) {
    std::deque<Waiters::OpPtr> woken;
    {
      std::lock_guard lock(mutex_);
      if (all) {
        woken = waiters_.take_all();
        permit_ = true;
      } else if (!waiters_.empty()) {
        woken.push_back(waiters_.pop_front());
      } else {
        permit_ = true;
      }
    }
    for (auto& op : woken) op->complete(error_code{}, !all);
  }

  Task<void> notified() {
    auto self = shared_from_this();
    // The operation is built outside this coroutine: g++ 12 may destroy a lambda temporary that
    // appears inside a co_await expression twice.
    co_await self->wait();
  }

  boost::asio::awaitable<bool> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(error_code, bool)>(
        [self = shared_from_this()](auto handler) {
          std::weak_ptr<NotifyState> weak = self;
          auto on_cancel = [weak](std::uint64_t id) {
            auto s = weak.lock();
            return s && s->cancel(id);
          };
          // A waiter cancelled after it took the permit or a single wake-up hands it on.
          auto on_late = [weak](bool single) {
            auto s = weak.lock();
            if (s && single) s->notify(false);
          };
          std::unique_lock lock(self->mutex_);
          auto op = self->waiters_.make(std::move(handler), true, on_cancel, on_late);
          if (self->permit_) {
            self->permit_ = false;
            lock.unlock();
            op->complete(error_code{}, true);
            return;
          }
          self->waiters_.push(std::move(op));
        },
        boost::asio::use_awaitable);
  }

  void abort_all() {
    std::deque<Waiters::OpPtr> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting = waiters_.take_all();
    }
    for (auto& op : waiting) op->abort();
  }

 private:
  bool cancel(std::uint64_t id) {
    Waiters::OpPtr op;
    {
      std::lock_guard lock(mutex_);
      op = waiters_.take(id);
    }
    if (!op) return false;
    op->abort();
    return true;
  }

  std::mutex mutex_;
  bool permit_ = false;  // guarded by mutex_
  Waiters waiters_;      // guarded by mutex_
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() { state_->abort_all(); }
void Notify::notify_waiters() { state_->notify(true); }
void Notify::notify_one() { state_->notify(false); }
Task<void> Notify::notified() { return state_->notified(); }

}  // namespace common::async
