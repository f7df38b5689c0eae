// Internal: a parked asynchronous operation (its completion handler type-erased) and the list of
// them that every primitive keeps under its own mutex; cancellable through Asio cancellation slots.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace common::async::detail {

using boost::system::error_code;

// A waiting operation with completion signature void(error_code, Args...). `payload` is what the
// waiter brings along (a value to send, a number of permits). Completing posts the handler to its
// own executor, so complete() may be called from any thread; call it without holding a lock.
template <class Payload, class... Args>
class PendingOp {
 public:
  explicit PendingOp(Payload p) : payload(std::move(p)) {}
  virtual ~PendingOp() = default;
  virtual void complete(error_code ec, Args... args) = 0;
  void abort() { complete(boost::asio::error::operation_aborted, Args{}...); }

  Payload payload;
  std::uint64_t id = 0;
};

template <class Handler, class Payload, class... Args>
class HandlerOp final : public PendingOp<Payload, Args...> {
 public:
  HandlerOp(Handler h, Payload p)
      : PendingOp<Payload, Args...>(std::move(p)),
        handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  Handler& handler() { return handler_; }

  void complete(error_code ec, Args... args) override {
    auto ex = std::move(*work_);
    work_.reset();
    // The slot is cleared on the handler's own executor, where the cancellation is emitted.
    boost::asio::post(ex, [h = std::move(handler_), ec,
                           a = std::tuple<Args...>(std::move(args)...)]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::apply([&](auto&&... xs) { std::move(h)(ec, std::move(xs)...); }, std::move(a));
    });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;
  Handler handler_;
  std::optional<WorkExecutor> work_;
};

// Completes `handler` at once (posted to its executor, never inline).
template <class Handler, class... Args>
void post_completion(Handler&& handler, error_code ec, Args&&... args) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::forward<Handler>(handler), ec,
                         a = std::make_tuple(std::forward<Args>(args)...)]() mutable {
    std::apply([&](auto&&... xs) { std::move(h)(ec, std::move(xs)...); }, std::move(a));
  });
}

// FIFO list of parked operations. Not synchronised: the owner guards it with its mutex.
template <class Payload, class... Args>
class WaitList {
 public:
  using Op = PendingOp<Payload, Args...>;
  using OpPtr = std::unique_ptr<Op>;

  bool empty() const { return ops_.empty(); }
  std::size_t size() const { return ops_.size(); }
  Op& front() { return *ops_.front(); }

  OpPtr pop_front() {
    OpPtr op = std::move(ops_.front());
    ops_.pop_front();
    return op;
  }

  // Removes the operation with `id`; null when it has already left the list.
  OpPtr take(std::uint64_t id) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if ((*it)->id == id) {
        OpPtr op = std::move(*it);
        ops_.erase(it);
        return op;
      }
    }
    return nullptr;
  }

  std::deque<OpPtr> take_all() { return std::exchange(ops_, {}); }

  // Parks `handler`. When the handler's cancellation slot is connected, a cancellation calls
  // on_cancel(id) (from the emitting thread); on_cancel must take the owner's lock and abort the
  // operation if take(id) still finds it. Call with the owner's lock held.
  template <class Handler, class OnCancel>
  void push(Handler&& handler, Payload payload, OnCancel on_cancel) {
    using H = std::decay_t<Handler>;
    auto op = std::make_unique<HandlerOp<H, Payload, Args...>>(std::forward<Handler>(handler),
                                                              std::move(payload));
    op->id = ++next_id_;
    auto slot = boost::asio::get_associated_cancellation_slot(op->handler());
    if (slot.is_connected()) {
      slot.template emplace<CancelFn<OnCancel>>(std::move(on_cancel), op->id);
    }
    ops_.push_back(std::move(op));
  }

 private:
  template <class OnCancel>
  struct CancelFn {
    CancelFn(OnCancel f, std::uint64_t id) : fn(std::move(f)), id(id) {}
    void operator()(boost::asio::cancellation_type type) {
      if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)) != boost::asio::cancellation_type::none) {
        fn(id);
      }
    }
    OnCancel fn;
    std::uint64_t id;
  };

  std::deque<OpPtr> ops_;
  std::uint64_t next_id_ = 0;
};

}  // namespace common::async::detail
