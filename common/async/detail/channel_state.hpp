// Internal: the shared state behind every channel (bounded, unbounded, one-shot): a queue, parked
// receives and FIFO-ordered waiting sends, all guarded by one mutex; counts senders and the
// receiver.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/detail/pending_op.hpp"

namespace common::async {

// Outcome of a send that never waits.
enum class SendStatus {
  Sent,    // the value is in the channel (or handed to a waiting receive)
  Full,    // no free slot, or earlier sends still wait; the value was not taken
  Closed,  // the receiver is gone; the value was not taken
};

namespace detail {

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::deque<typename RecvWaiters::OpPtr> ended;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0 && queue_.empty() && send_waiters_.empty())
        ended = recv_waiters_.take_all();
    }
    for (auto& op : ended) op->complete(error_code{}, std::nullopt);
  }

  // Moves from `value` only when the result is Sent.
  SendStatus try_send(T& value) {
    typename RecvWaiters::OpPtr receiver;
    SendStatus status;
    {
      std::lock_guard lock(mutex_);
      status = try_send_locked(value, receiver);
    }
    if (receiver) receiver->complete(error_code{}, std::optional<T>(std::move(value)));
    return status;
  }

  // Completes with true once the value is in the channel, false if the receiver went away first.
  // Sends that find the channel full are delivered in the order they began.
  boost::asio::awaitable<bool> send(T value) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(error_code, bool)>(
        [self = this->shared_from_this()](auto handler, T v) {
          std::weak_ptr<ChannelState> weak = self;
          typename RecvWaiters::OpPtr receiver;
          std::unique_lock lock(self->mutex_);
          // A send cancelled after its value was admitted leaves the value in the channel.
          auto op =
              self->send_waiters_.make(std::move(handler), std::nullopt, [weak](std::uint64_t id) {
                auto s = weak.lock();
                return s && s->cancel_send(id);
              });
          SendStatus status = self->try_send_locked(v, receiver);
          if (status == SendStatus::Full) {
            op->payload.emplace(std::move(v));
            self->send_waiters_.push(std::move(op));
            return;
          }
          lock.unlock();
          if (receiver) receiver->complete(error_code{}, std::optional<T>(std::move(v)));
          op->complete(error_code{}, status == SendStatus::Sent);
        },
        boost::asio::use_awaitable, std::move(value));
  }

  // Queues the value now or, when full, parks it in line behind earlier waiting sends with nobody
  // to tell; false (value dropped) when the receiver is gone.
  bool send_detached(T value) {
    typename RecvWaiters::OpPtr receiver;
    {
      std::lock_guard lock(mutex_);
      SendStatus status = try_send_locked(value, receiver);
      if (status == SendStatus::Closed) return false;
      if (status == SendStatus::Full) {
        send_waiters_.push(std::make_unique<DetachedSend>(std::optional<T>(std::move(value))));
        return true;
      }
    }
    if (receiver) receiver->complete(error_code{}, std::optional<T>(std::move(value)));
    return true;
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    auto admitted = admit_waiting_send_locked();
    lock.unlock();
    if (admitted) admitted->complete(error_code{}, true);
    return out;
  }

  // Next value, or nullopt when the channel is empty and no sender (or waiting send) is left.
  boost::asio::awaitable<std::optional<T>> recv() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(error_code, std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) {
          std::weak_ptr<ChannelState> weak = self;
          auto on_cancel = [weak](std::uint64_t id) {
            auto s = weak.lock();
            return s && s->cancel_recv(id);
          };
          // A value taken by a receive that was cancelled late goes back to the head of the queue.
          auto on_late = [weak](std::optional<T> value) {
            auto s = weak.lock();
            if (s && value) s->give_back(std::move(*value));
          };
          std::unique_lock lock(self->mutex_);
          auto op = self->recv_waiters_.make(std::move(handler), true, on_cancel, on_late);
          if (!self->queue_.empty()) {
            std::optional<T> out(std::move(self->queue_.front()));
            self->queue_.pop_front();
            auto admitted = self->admit_waiting_send_locked();
            lock.unlock();
            if (admitted) admitted->complete(error_code{}, true);
            op->complete(error_code{}, std::move(out));
            return;
          }
          if (self->senders_ == 0 || self->receiver_closed_) {
            lock.unlock();
            op->complete(error_code{}, std::nullopt);
            return;
          }
          self->recv_waiters_.push(std::move(op));
        },
        boost::asio::use_awaitable);
  }

  // Refuses further sends and fails waiting ones; values already queued can still be received
  // unless `discard` is set (the receiver is being destroyed).
  void close_receiver(bool discard) {
    std::deque<typename SendWaiters::OpPtr> refused;
    std::deque<typename RecvWaiters::OpPtr> ended;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      receiver_gone_ = receiver_gone_ || discard;
      refused = send_waiters_.take_all();
      if (discard) dropped = std::exchange(queue_, {});
      if (queue_.empty()) ended = recv_waiters_.take_all();
    }
    for (auto& op : refused) op->complete(error_code{}, false);
    for (auto& op : ended) op->complete(error_code{}, std::nullopt);
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  using RecvWaiters = WaitList<bool, std::optional<T>>;
  using SendWaiters = WaitList<std::optional<T>, bool>;

  // A parked send that nobody awaits: completing it just drops it.
  class DetachedSend final : public PendingOp<std::optional<T>, bool> {
   public:
    using PendingOp<std::optional<T>, bool>::PendingOp;
    void complete(error_code, bool) override {}
  };

  // Queues the value, or picks the parked receive that must get it (`receiver`, which the caller
  // completes with the value after unlocking).
  SendStatus try_send_locked(T& value, typename RecvWaiters::OpPtr& receiver) {
    if (receiver_closed_) return SendStatus::Closed;
    if (!send_waiters_.empty() || queue_.size() >= capacity_) return SendStatus::Full;
    if (!recv_waiters_.empty()) {
      receiver = recv_waiters_.pop_front();
    } else {
      queue_.push_back(std::move(value));
    }
    return SendStatus::Sent;
  }

  // After a slot frees up: the oldest waiting send moves its value into the queue at once, so
  // values keep the order in which their sends began.
  typename SendWaiters::OpPtr admit_waiting_send_locked() {
    if (send_waiters_.empty() || queue_.size() >= capacity_) return nullptr;
    auto op = send_waiters_.pop_front();
    queue_.push_back(std::move(*op->payload));
    op->payload.reset();
    return op;
  }

  bool cancel_recv(std::uint64_t id) {
    typename RecvWaiters::OpPtr op;
    {
      std::lock_guard lock(mutex_);
      op = recv_waiters_.take(id);
    }
    if (!op) return false;
    op->abort();
    return true;
  }

  // Puts a value taken by a cancelled receive back in front (the queue may then hold one value
  // more than its capacity until it is received), or drops it if the receiver is gone.
  void give_back(T value) {
    typename RecvWaiters::OpPtr receiver;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return;  // value dropped after unlocking
      if (!recv_waiters_.empty()) {
        receiver = recv_waiters_.pop_front();
      } else {
        queue_.push_front(std::move(value));
        return;
      }
    }
    receiver->complete(error_code{}, std::optional<T>(std::move(value)));
  }

  bool cancel_send(std::uint64_t id) {
    typename SendWaiters::OpPtr op;
    std::deque<typename RecvWaiters::OpPtr> ended;
    {
      std::lock_guard lock(mutex_);
      op = send_waiters_.take(id);
      if (op && senders_ == 0 && queue_.empty() && send_waiters_.empty()) {
        ended = recv_waiters_.take_all();
      }
    }
    if (op) op->abort();  // the unsent value is dropped with the operation
    for (auto& r : ended) r->complete(error_code{}, std::nullopt);
    return op != nullptr;
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  // All guarded by mutex_.
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  bool receiver_gone_ = false;  // closed and its queue discarded
  RecvWaiters recv_waiters_;
  SendWaiters send_waiters_;
};

}  // namespace detail
}  // namespace common::async
