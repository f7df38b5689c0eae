// The tenant-policy section of the server configuration: resolution strategy, per-tenant overrides
// and the production and development default blocks. Plain owned values; copies are deep.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace site::config {

// How a tenant without an override gets its policy.
struct PolicyResolutionStrategy {
  struct Automatic {
    bool operator==(const Automatic&) const = default;
  };
  struct Production {
    bool operator==(const Production&) const = default;
  };
  struct Development {
    bool operator==(const Development&) const = default;
  };
  // A remote policy service; not consulted yet, resolution falls back to Automatic.
  struct Custom {
    std::string endpoint;
    std::uint64_t timeout_ms = 0;
    std::uint64_t cache_ttl_seconds = 0;
    bool operator==(const Custom&) const = default;
  };

  std::variant<Automatic, Production, Development, Custom> value;

  // "Automatic", ... or "Custom { endpoint: \"...\", timeout_ms: 1, cache_ttl_seconds: 2 }".
  std::string debug() const;
  bool operator==(const PolicyResolutionStrategy&) const = default;
};

// One block of policy values. The 64-bit counts that land in 32-bit policy fields saturate there.
struct PolicyDefaults {
  std::uint64_t timeout_ms = 30000;  // carried; resolution does not read it
  std::uint64_t wall_time_limit_ms = 35000;
  std::uint64_t cpu_time_limit_ms = 30000;
  std::uint64_t max_queue_size = 100;
  std::uint64_t memory_limit_mb = 128;
  std::uint64_t memory_extra_u64 = 300;
  std::uint64_t max_concurrent_requests = 1;
  std::uint32_t requests_per_second = 20;
  std::uint32_t burst_size = 40;

  static PolicyDefaults production() { return {}; }
  static PolicyDefaults development() {
    return {300000, 305000, 300000, 1000, 512, 30, 10, 100, 200};
  }
  bool operator==(const PolicyDefaults&) const = default;
};

// One tenant's replacements of single policy values; an absent value keeps the base block's.
struct TenantPolicyOverride {
  std::optional<std::uint64_t> wall_time_limit_ms;
  std::optional<std::uint64_t> cpu_time_limit_ms;
  std::optional<std::uint64_t> max_queue_size;
  std::optional<std::uint64_t> memory_limit_mb;
  std::optional<std::uint64_t> memory_extra_u64;
  std::optional<std::uint64_t> max_concurrent_requests;
  std::optional<std::uint32_t> requests_per_second;
  std::optional<std::uint32_t> burst_size;
  bool operator==(const TenantPolicyOverride&) const = default;
};

struct TenantPolicyConfig {
  std::map<std::string, TenantPolicyOverride> overrides;  // by tenant id, compared byte-wise
  PolicyResolutionStrategy strategy;
  PolicyDefaults production_defaults = PolicyDefaults::production();
  PolicyDefaults development_defaults = PolicyDefaults::development();
  bool operator==(const TenantPolicyConfig&) const = default;
};

}  // namespace site::config
