// PlatformSettings: the numeric tuning of the platform (SQLite pools, value limit, metrics),
// read from the "PLATFORM_" environment variables with fixed defaults. A plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::config {

// Reads one environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct PlatformSettings {
  std::uint32_t db_max_connections = 10;
  std::uint32_t db_min_connections = 2;
  std::uint64_t db_connection_timeout_ms = 5000;
  std::uint64_t db_max_lifetime_ms = 300000;
  std::uint64_t kv_max_value_size = 1048576;
  std::uint32_t cb_failure_threshold = 5;
  std::uint64_t cb_recovery_timeout_ms = 30000;
  bool metrics_enabled = true;
  std::string metrics_prefix = "brisendal";
  bool per_tenant_metrics = false;
  // Credentials whose tenants get the premium plan ("PLATFORM_PREMIUM_CREDENTIALS",
  // comma-separated; empty by default). Never logged.
  std::vector<std::string> premium_credentials;

  // Reads the variables afresh; never fails (unusable values keep their defaults).
  static PlatformSettings from_env();
  static PlatformSettings from_lookup(const EnvLookup& lookup);

  // Refuses settings that make the service unusable (a pool of zero connections).
  error::PlatformResult<void> validate() const;
};

}  // namespace platform::config
