// Bounded multi-producer, single-consumer channel of `capacity` values: try_send never waits; a
// send that finds it full queues behind earlier waiting sends and is delivered in order.
// Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "common/async/detail/channel_state.hpp"
#include "common/async/task.hpp"

namespace common::async {

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  BoundedSender(const BoundedSender& other) : BoundedSender(other.state_) {}
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { reset(); }

  // Sends without waiting. `value` is moved from only when the result is SendStatus::Sent, so a
  // caller can hand it to send() after Full. Full also when earlier sends are still waiting.
  SendStatus try_send(T&& value) { return state_ ? state_->try_send(value) : SendStatus::Closed; }
  SendStatus try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }
  // Waits for a free slot behind earlier waiting sends: true once the value is in the channel,
  // false (value dropped) when the receiver is gone. A waiting send counts as a sender, so the
  // receiver sees the end only after it. Its place in line is taken when the send is first awaited.
  Task<bool> send(T value) {
    if (!state_) co_return false;
    auto state = state_;
    co_return co_await state->send(std::move(value));
  }
  // Never waits and needs no task: queues the value now or, when the channel is full, parks it in
  // line behind earlier waiting sends (delivered in order as slots free up). False (value dropped)
  // when the receiver is gone. A parked value counts as a sender until delivered.
  bool send_detached(T value) { return state_ && state_->send_detached(std::move(value)); }
  bool is_closed() const { return !state_ || state_->receiver_closed(); }
  std::size_t capacity() const { return state_ ? state_->capacity() : 0; }
  // Drops this sender now.
  void reset() {
    if (auto s = std::move(state_)) s->drop_sender();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  explicit BoundedReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close_receiver(true);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Dropping the receiver discards queued values and fails waiting sends (they return false).
  ~BoundedReceiver() {
    if (state_) state_->close_receiver(true);
  }

  // The next value; nullopt once the channel is empty and no sender or waiting send is left.
  // One receive at a time.
  Task<std::optional<T>> recv() { return state_ ? state_->recv() : ended(); }
  std::optional<T> try_recv() { return state_ ? state_->try_recv() : std::nullopt; }
  // Refuses further sends (waiting ones return false); queued values can still be received.
  void close() {
    if (state_) state_->close_receiver(false);
  }
  // Values now queued.
  std::size_t size() const { return state_ ? state_->size() : 0; }

 private:
  static Task<std::optional<T>> ended() { co_return std::nullopt; }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A capacity of 0 is taken as 1.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace common::async
