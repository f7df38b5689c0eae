// Internal: a parked asynchronous operation (its completion handler type-erased) and the list of
// them that every primitive keeps under its own mutex; cancellable through Asio cancellation slots.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace common::async::detail {

using boost::system::error_code;

// An operation with completion signature void(error_code, Args...). `payload` is what the waiter
// brings along (a value to send, a number of permits). complete() posts the handler to its own
// executor, so it may be called from any thread; call it without holding the owner's lock.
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

// Posts f to the executor behind `work` (an executor that tracks outstanding work). The tracking
// copy travels inside the posted function, so this thread never touches the executor again after
// posting: the io_context may finish the function and be destroyed at once.
template <class WorkExecutor, class F>
void post_with_work(WorkExecutor work, F f) {
  auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
  boost::asio::post(target, [w = std::move(work), f = std::move(f)]() mutable { f(); });
}

// Called from the cancellation slot: on_cancel(id) returns true when it found the operation still
// parked and aborted it; otherwise the result is already on its way and `late` is raised.
template <class OnCancel>
struct CancelFn {
  CancelFn(OnCancel f, std::uint64_t id) : fn(std::move(f)), id(id) {}
  void operator()(boost::asio::cancellation_type type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none) {
      return;
    }
    if (!fn(id)) late.store(true, std::memory_order_release);
  }
  OnCancel fn;
  std::uint64_t id;
  std::atomic<bool> late{false};
};

// The operation of one handler. When a cancellation arrives after the result was decided but
// before the handler ran (the losing side of `a || b`), the result is handed to on_late (which
// gives back what was taken: a permit, a value) and the handler sees operation_aborted, so a
// cancelled wait consumes nothing.
template <class Handler, class OnLate, class Payload, class... Args>
class HandlerOp final : public PendingOp<Payload, Args...> {
 public:
  HandlerOp(Handler h, Payload p, OnLate on_late)
      : PendingOp<Payload, Args...>(std::move(p)),
        handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)),
        on_late_(std::move(on_late)) {}

  template <class OnCancel>
  void connect(OnCancel on_cancel) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      late_ = &slot.template emplace<CancelFn<OnCancel>>(std::move(on_cancel), this->id).late;
    }
  }

  void complete(error_code ec, Args... args) override {
    auto work = std::move(*work_);
    work_.reset();
    // Runs on the handler's executor, where the cancellation is emitted; the slot (and the
    // CancelFn owning *late) is cleared there before the handler runs.
    post_with_work(
        std::move(work), [h = std::move(handler_), on_late = std::move(on_late_), late = late_, ec,
                          a = std::tuple<Args...>(std::move(args)...)]() mutable {
          bool cancelled = late != nullptr && late->load(std::memory_order_acquire);
          boost::asio::get_associated_cancellation_slot(h).clear();
          if (cancelled && !ec) {
            {
              // Given back (or released) before the handler runs, not when this function is freed.
              auto taken = std::move(a);
              std::apply(on_late, std::move(taken));
            }
            std::move(h)(error_code(boost::asio::error::operation_aborted), Args{}...);
            return;
          }
          std::apply([&](auto&&... xs) { std::move(h)(ec, std::move(xs)...); }, std::move(a));
        });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;
  Handler handler_;
  std::optional<WorkExecutor> work_;
  OnLate on_late_;
  std::atomic<bool>* late_ = nullptr;
};

// On late cancellation, nothing to give back (what was taken is released when destroyed).
struct DropOnLate {
  template <class... A>
  void operator()(A&&...) const {}
};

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

  // Wraps `handler` in an operation, not yet parked. on_cancel(id) is called from the emitting
  // thread on cancellation: it must take the owner's lock, take(id), abort what it found and
  // return whether it found it. Call with the owner's lock held (the operation gets its id here).
  template <class Handler, class OnCancel, class OnLate = DropOnLate>
  OpPtr make(Handler&& handler, Payload payload, OnCancel on_cancel, OnLate on_late = {}) {
    using H = std::decay_t<Handler>;
    auto op = std::make_unique<HandlerOp<H, OnLate, Payload, Args...>>(
        std::forward<Handler>(handler), std::move(payload), std::move(on_late));
    op->id = ++next_id_;
    op->connect(std::move(on_cancel));
    return op;
  }

  // Parks an operation made by make() (or one nobody awaits). Call with the owner's lock held.
  void push(OpPtr op) {
    if (op->id == 0) op->id = ++next_id_;
    ops_.push_back(std::move(op));
  }

 private:
  std::deque<OpPtr> ops_;
  std::uint64_t next_id_ = 0;
};

}  // namespace common::async::detail
