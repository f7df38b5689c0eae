/*
 * Admits requests up to a fixed cap and turns the configured limits into bytes and milliseconds.
 * The monitor and its guards share one heap-held counter, raised on admission and lowered by the
 * guard that holds the place, so a guard may outlive the monitor. The memory and time limits are
 * computed once, in the constructor, and only reported afterwards.
 */
#include "runtime/workers/resources.hpp"

#include <limits>

#include <fmt/format.h>

namespace runtime::resources {

namespace {

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

// a * b and a + b without wrapping past the largest value.
std::uint64_t saturating_mib(std::uint64_t mb) { return mb > (k_u64_max >> 20) ? k_u64_max : mb << 20; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > k_u64_max - b ? k_u64_max : a + b; }

}  // namespace

RequestGuard& RequestGuard::operator=(RequestGuard&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first; overwriting active_ without this would leave its
    // count raised for good.
    release();
    active_ = std::move(other.active_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

void RequestGuard::release() {
  if (released_) return;
  released_ = true;
  if (active_) active_->fetch_sub(1, std::memory_order_acq_rel);
}

// A CPU limit of 5000 ms gives a wall limit of 10000 ms; huge values stop at the 64-bit maximum
// instead of wrapping to a tiny limit.
ResourceMonitor::ResourceMonitor(std::uint64_t memory_limit_mb, std::uint64_t cpu_time_limit_ms,
                                 std::shared_ptr<common::async::Clock> clock)
    : memory_limit_bytes_(saturating_mib(memory_limit_mb)),
      cpu_time_limit_ms_(cpu_time_limit_ms),
      wall_time_limit_ms_(saturating_add(cpu_time_limit_ms, 5000)),
      active_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      clock_(std::move(clock)) {}

common::Result<RequestGuard, types::RuntimeError> ResourceMonitor::start_request() {
  // Counting comes before the test so that two callers racing for the last place see different
  // values: with a cap of 10, the one that reads 9 enters and the one that reads 10 takes its
  // increment back. The count can therefore stand above the cap for a moment.
  const std::uint64_t before = active_->fetch_add(1, std::memory_order_acq_rel);
  if (before >= max_concurrent_requests_) {
    active_->fetch_sub(1, std::memory_order_acq_rel);
    return common::Err(types::RuntimeError::resource_limit(
        fmt::format("Maximum concurrent requests ({}) exceeded", max_concurrent_requests_)));
  }
  {
    std::lock_guard lock(last_request_mutex_);
    last_request_ = clock_->now();
  }
  return RequestGuard(active_);
}

std::optional<common::async::Clock::time_point> ResourceMonitor::last_request() const {
  std::lock_guard lock(last_request_mutex_);
  return last_request_;
}

}  // namespace runtime::resources
