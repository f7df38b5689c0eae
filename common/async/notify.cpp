#include "common/async/notify.hpp"

namespace common::async {
namespace detail {

class NotifyState : public std::enable_shared_from_this<NotifyState> {
 public:
  using Waiters = WaitList<bool>;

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
    for (auto& op : woken) op->complete(error_code{});
  }

  Task<void> notified() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
        [self = shared_from_this()](auto handler) {
          std::unique_lock lock(self->mutex_);
          if (self->permit_) {
            self->permit_ = false;
            lock.unlock();
            post_completion(std::move(handler), error_code{});
            return;
          }
          std::weak_ptr<NotifyState> weak = self;
          self->waiters_.push(std::move(handler), true, [weak](std::uint64_t id) {
            if (auto s = weak.lock()) s->cancel(id);
          });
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
  void cancel(std::uint64_t id) {
    Waiters::OpPtr op;
    {
      std::lock_guard lock(mutex_);
      op = waiters_.take(id);
    }
    if (op) op->abort();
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
