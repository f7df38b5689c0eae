// RuntimeConfig: the plain configuration value the request service hands CodeRuntime; copied
// into the executor. Immutable after construction.
#pragma once

#include <chrono>
#include <cstdint>

namespace runtime {

struct RuntimeConfig {
  std::chrono::nanoseconds worker_ttl{std::chrono::seconds(60)};  // only logged
  std::uint64_t max_workers = 10;                                  // only logged
  std::uint64_t memory_limit_mb = 128;     // the executor's resource monitor limit
  std::uint64_t cpu_time_limit_ms = 5000;  // plus 5000: the wall-time limit
  bool server_flag = true;                 // carried, not consulted
};

}  // namespace runtime
