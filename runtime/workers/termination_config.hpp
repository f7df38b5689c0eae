// The time part of a tenant policy: wall and runaway limits and whether they are enforced.
// A plain value copied wherever it is handed on; all durations in milliseconds.
#pragma once

#include <cstdint>

namespace runtime::termination {

struct TerminationConfig {
  std::uint64_t cpu_time_limit_ms = 30000;   // shown when timing starts; never compared
  std::uint64_t wall_time_limit_ms = 35000;  // first limit tested
  std::uint64_t extra_ms = 100;              // carried, not consulted
  std::uint64_t runaway_limit_ms = 60000;    // second limit tested
  bool hard_termination_enabled = true;      // false: no limit is tested, nothing is terminated
  bool extra_flag = true;                    // carried, not consulted

  bool operator==(const TerminationConfig&) const = default;
};

}  // namespace runtime::termination
