// The admission part of a tenant policy: rate, burst, concurrent requests and the wait queue.
// A plain value copied wherever it is handed on.
#pragma once

#include <cstdint>

namespace runtime::concurrency {

struct ConcurrencyConfig {
  std::uint64_t queue_timeout_ms = 5000;      // longest wait of a queued request for a permit
  std::uint32_t max_concurrent_requests = 1;  // permits of the tenant's semaphore
  std::uint32_t requests_per_second = 20;     // token refill rate
  std::uint32_t burst_size = 40;              // bucket capacity and initial fill
  std::uint32_t max_queue_size = 100;         // bound on waiting requests (when enabled)
  bool enabled = true;                        // false: the wait queue has no bound

  bool operator==(const ConcurrencyConfig&) const = default;
};

}  // namespace runtime::concurrency
