// The host memory one isolate's platform calls hold between their start and their settling (their
// arguments, task frames, promise slot and place in the tenant's line), bounded by the tenant's
// memory limit. Weighing and admission on the isolate's thread; a ticket may be dropped anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/host/op_call.hpp"

namespace runtime::ops::platform {

// What one call holds on the host side besides its arguments (about 5 KiB measured), rounded up.
inline constexpr std::uint64_t k_call_weight = 8192;
// The bound of an isolate that has no memory limit of its own.
inline constexpr std::uint64_t k_default_waiting_bytes = std::uint64_t{128} << 20;

// Op-state entry: the bound on the bytes the isolate's unsettled calls hold (the worker puts the
// tenant's memory limit here); absent: k_default_waiting_bytes.
struct WaitingCallLimit {
  std::uint64_t bytes = k_default_waiting_bytes;
};

// The bytes and calls the isolate's unsettled calls hold; shared with their tickets.
struct WaitingCallCount {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> calls{0};
};

// One admitted call's share, given back when the ticket is dropped (when the call has settled).
class CallTicket {
 public:
  CallTicket() = default;
  CallTicket(std::shared_ptr<WaitingCallCount> count, std::uint64_t bytes);
  CallTicket(CallTicket&& other) noexcept;
  CallTicket& operator=(CallTicket&&) = delete;
  CallTicket(const CallTicket&) = delete;
  ~CallTicket();

 private:
  std::shared_ptr<WaitingCallCount> count_;
  std::uint64_t bytes_ = 0;
};

// Weighs one call's arguments against the room the isolate's unsettled calls leave, and admits
// the call. A call past the bound fails at once with "<prefix>too many platform calls waiting:
// N calls hold the request's memory limit (M MB)", before anything more is copied; refusals in a
// row with the same text reject with one shared Error object.
class CallWeigher {
 public:
  CallWeigher(host::OpCall& call, std::string_view prefix);

  // Argument i as JSON, converted within the room left (weighed by what it takes in this process)
  // and, when given, within `own_max` bytes of JSON text: a value past that bound of its own fails
  // and past_own_bound() then gives its counted size, for the caller's own refusal.
  common::Result<common::Json, host::OpError> json(int i, std::uint64_t own_max = UINT64_MAX);
  std::optional<std::uint64_t> past_own_bound() const { return past_own_bound_; }
  // Counts bytes already copied (keys, texts, object bytes).
  void add(std::uint64_t bytes) { weighed_ += bytes; }
  // Takes the call's share, or the refusal when it does not fit.
  common::Result<CallTicket, host::OpError> admit();

 private:
  std::uint64_t room() const;
  host::OpError refusal() const;

  host::OpCall& call_;
  std::string prefix_;
  std::shared_ptr<WaitingCallCount> count_;
  std::uint64_t limit_;
  std::uint64_t weighed_ = k_call_weight;
  std::optional<std::uint64_t> past_own_bound_;
};

}  // namespace runtime::ops::platform
