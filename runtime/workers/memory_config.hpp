// The memory part of a tenant policy: limit, pressure threshold and whether memory is checked.
// A plain value copied wherever it is handed on.
#pragma once

#include <cstdint>

namespace runtime::memory {

struct MemoryConfig {
  std::uint32_t limit_mb = 128;                  // limit in MiB (bytes = limit_mb << 20)
  std::uint8_t pressure_threshold_percent = 80;  // share of the limit that counts as pressure
  bool extra_flag_1 = true;                      // carried, not consulted
  bool extra_flag_2 = false;                     // carried, not consulted
  bool monitoring_enabled = true;                // false: checks pass, the monitor ends at once
  std::uint64_t extra_u64 = 300;                 // carried, not consulted
  std::uint32_t extra_u32 = 5;                   // carried, not consulted
  bool extra_flag_3 = true;                      // carried, not consulted
  bool extra_flag_4 = true;                      // carried, not consulted
  bool extra_flag_5 = true;                      // carried, not consulted

  // The limit in bytes, computed in 64 bits.
  std::uint64_t limit_bytes() const { return static_cast<std::uint64_t>(limit_mb) << 20; }

  bool operator==(const MemoryConfig&) const = default;
};

}  // namespace runtime::memory
