// Unbounded multi-producer, single-consumer channel: send never waits; recv yields queued values
// and then nullopt once every sender is gone. Senders are copyable and usable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "common/async/detail/channel_state.hpp"
#include "common/async/task.hpp"

namespace common::async {

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  UnboundedSender(const UnboundedSender& other) : UnboundedSender(other.state_) {}
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { reset(); }

  // Queues the value; false (value dropped) when the receiver is gone or this sender is empty.
  bool send(T value) { return state_ && state_->try_send(value) == SendStatus::Sent; }
  // True once the receiver has been dropped or closed.
  bool is_closed() const { return !state_ || state_->receiver_closed(); }
  // Drops this sender now.
  void reset() {
    if (auto s = std::move(state_)) s->drop_sender();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close_receiver(true);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Dropping the receiver discards queued values; senders then see the channel closed.
  ~UnboundedReceiver() {
    if (state_) state_->close_receiver(true);
  }

  // The next value; nullopt once the channel is empty and every sender is gone (or it was closed).
  // One receive at a time.
  Task<std::optional<T>> recv() { return state_ ? state_->recv() : ended(); }
  // A queued value, if any; never waits.
  std::optional<T> try_recv() { return state_ ? state_->try_recv() : std::nullopt; }
  // Refuses further sends; values already queued can still be received.
  void close() {
    if (state_) state_->close_receiver(false);
  }

 private:
  static Task<std::optional<T>> ended() { co_return std::nullopt; }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(detail::ChannelState<T>::kUnbounded);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace common::async
