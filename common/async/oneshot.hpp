// One-shot channel: carries at most one value from one sender to one receiver, across threads.
// Dropping the sender unsent makes recv() return nullopt (closed); dropping the receiver discards
// the value.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "common/async/detail/channel_state.hpp"
#include "common/async/task.hpp"

namespace common::async {

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Sends the value and uses up the sender; false (value dropped) when the receiver is gone or
  // the sender was already used.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    bool sent = state->try_send(value) == SendStatus::Sent;
    state->drop_sender();
    return sent;
  }
  // True once the receiver has been dropped, or the sender used.
  bool is_closed() const { return !state_ || state_->receiver_closed(); }

 private:
  void reset() {
    if (auto s = std::move(state_)) s->drop_sender();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close_receiver(true);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->close_receiver(true);
  }

  // The value, or nullopt when the sender was dropped without sending (or it was already taken).
  Task<std::optional<T>> recv() { return state_ ? state_->recv() : ended(); }
  std::optional<T> try_recv() { return state_ ? state_->try_recv() : std::nullopt; }

 private:
  static Task<std::optional<T>> ended() { co_return std::nullopt; }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::ChannelState<T>>(1);
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace common::async
