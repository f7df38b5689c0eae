// The executor-wide cap: ResourceMonitor counts the requests in progress in one executor and
// refuses one beyond its cap; RequestGuard holds a place. Thread-safe; shared by handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/clock.hpp"
#include "common/result.hpp"
#include "runtime/isolate/types.hpp"

namespace runtime::resources {

// A request's place in the executor-wide count; gives it back exactly once when destroyed.
class RequestGuard {
 public:
  explicit RequestGuard(std::shared_ptr<std::atomic<std::uint64_t>> active)
      : active_(std::move(active)) {}
  RequestGuard(RequestGuard&& other) noexcept
      : active_(std::move(other.active_)), released_(std::exchange(other.released_, true)) {}
  RequestGuard& operator=(RequestGuard&& other) noexcept;
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
  ~RequestGuard() { release(); }

  // Gives the place back now (later calls and the destructor do nothing).
  void release();
  bool released() const { return released_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> active_;
  bool released_ = false;
};

class ResourceMonitor {
 public:
  static constexpr std::uint64_t k_max_concurrent_requests = 10;

  // memory_limit_mb and cpu_time_limit_ms come from the runtime configuration.
  ResourceMonitor(std::uint64_t memory_limit_mb, std::uint64_t cpu_time_limit_ms,
                  std::shared_ptr<common::async::Clock> clock = common::async::Clock::steady());

  // A guard, or ResourceLimit "Maximum concurrent requests (10) exceeded" when the executor
  // already has max_concurrent_requests requests in progress.
  common::Result<RequestGuard, types::RuntimeError> start_request();

  std::uint64_t active_requests() const { return active_->load(std::memory_order_acquire); }
  std::uint64_t max_concurrent_requests() const { return max_concurrent_requests_; }
  std::uint64_t memory_limit_bytes() const { return memory_limit_bytes_; }
  std::uint64_t cpu_time_limit_ms() const { return cpu_time_limit_ms_; }
  // cpu_time_limit_ms + 5000: the one bound the executor has for a wait on a worker.
  std::uint64_t wall_time_limit_ms() const { return wall_time_limit_ms_; }
  std::optional<common::async::Clock::time_point> last_request() const;

 private:
  std::uint64_t memory_limit_bytes_;
  std::uint64_t cpu_time_limit_ms_;
  std::uint64_t wall_time_limit_ms_;
  std::uint64_t max_concurrent_requests_ = k_max_concurrent_requests;
  std::shared_ptr<std::atomic<std::uint64_t>> active_;
  mutable std::mutex last_request_mutex_;  // guards last_request_
  std::optional<common::async::Clock::time_point> last_request_;
  std::shared_ptr<common::async::Clock> clock_;
};

}  // namespace runtime::resources
