#include "runtime/ops/platform/waiting_calls.hpp"

#include <fmt/format.h>

#include "runtime/host/convert.hpp"

namespace runtime::ops::platform {

namespace {

// The isolate's count, made on first use and kept in the op state.
struct WaitingCalls {
  std::shared_ptr<WaitingCallCount> count = std::make_shared<WaitingCallCount>();
};

// The last refusal's error: refusals in a row with the same text reject with this one object, so
// a loop that goes on calling past the bound costs the heap a promise per call, not an Error.
struct LastRefusal {
  std::string message;
  v8::Global<v8::Value> error;
};

}  // namespace

CallTicket::CallTicket(std::shared_ptr<WaitingCallCount> count, std::uint64_t bytes)
    : count_(std::move(count)), bytes_(bytes) {
  count_->bytes.fetch_add(bytes_, std::memory_order_relaxed);
  count_->calls.fetch_add(1, std::memory_order_relaxed);
}

CallTicket::CallTicket(CallTicket&& other) noexcept
    : count_(std::move(other.count_)), bytes_(std::exchange(other.bytes_, 0)) {}

CallTicket::~CallTicket() {
  if (!count_) return;
  count_->bytes.fetch_sub(bytes_, std::memory_order_relaxed);
  count_->calls.fetch_sub(1, std::memory_order_relaxed);
}

CallWeigher::CallWeigher(host::OpCall& call, std::string_view prefix)
    : call_(call),
      prefix_(prefix),
      count_(call.state().borrow_or_default<WaitingCalls>().count),
      limit_(call.state().borrow_or_default<WaitingCallLimit>().bytes) {}

std::uint64_t CallWeigher::room() const {
  const std::uint64_t held = count_->bytes.load(std::memory_order_relaxed) + weighed_;
  return held >= limit_ ? 0 : limit_ - held;
}

host::OpError CallWeigher::refusal() const {
  std::string message =
      fmt::format("{}too many platform calls waiting: {} calls hold the request's memory limit ({} MB)", prefix_,
                  count_->calls.load(std::memory_order_relaxed), limit_ >> 20);
  v8::Isolate* isolate = call_.isolate();
  LastRefusal& last = call_.state().borrow_or_default<LastRefusal>();
  if (last.error.IsEmpty() || last.message != message) {
    v8::Local<v8::String> text;
    if (!host::convert::to_v8_string(isolate, message).ToLocal(&text)) return host::OpError::other(std::move(message));
    last.error.Reset(isolate, v8::Exception::Error(text));
    last.message = std::move(message);
  }
  // The op's promise is rejected with the exception it leaves pending.
  isolate->ThrowException(last.error.Get(isolate));
  return host::OpError::pending_exception();
}

common::Result<common::Json, host::OpError> CallWeigher::json(int i, std::uint64_t own_max) {
  // The value's own bound is on its JSON text; the room is on what it takes in this process.
  host::convert::JsonBudget budget{own_max, 0, room(), 0};
  auto converted = call_.json(i, budget);
  if (budget.counted > own_max) {
    past_own_bound_ = budget.counted;
    return common::Err(host::OpError::other("value past its own bound"));
  }
  if (budget.exceeded()) return common::Err(refusal());
  if (converted.ok()) weighed_ += budget.host_counted;
  return converted;
}

common::Result<CallTicket, host::OpError> CallWeigher::admit() {
  if (count_->bytes.load(std::memory_order_relaxed) + weighed_ > limit_) return common::Err(refusal());
  return CallTicket(count_, weighed_);
}

}  // namespace runtime::ops::platform
