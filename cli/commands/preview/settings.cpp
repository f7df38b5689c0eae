/*
 * Turns the command's options into the numbers and configuration blocks the preview runs with. The
 * working values come first, because the development policy block and the server configuration are
 * filled from them. The production block reads the raw options instead, since its fallbacks for
 * absent options are different. Arithmetic on user-supplied numbers is checked, so a huge option
 * gives a fallback or the type's maximum and does not wrap around.
 */
#include "cli/commands/preview/settings.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include "platform/storage/key.hpp"

namespace brisendal::commands::preview {

namespace {

using site::config::PolicyDefaults;
using site::config::PolicyResolutionStrategy;
using site::config::ServerConfig;
using site::config::TenantPolicyConfig;

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t k_u32_max = std::numeric_limits<std::uint32_t>::max();

// seconds x 1000, nothing when it does not fit 64 bits.
std::optional<std::uint64_t> milliseconds(std::uint64_t seconds) {
  // Dividing the limit avoids the overflow being tested for: 18446744073709551 seconds still fits,
  // one more does not.
  if (seconds > k_u64_max / 1000) return std::nullopt;
  return seconds * 1000;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum cannot wrap, while testing a + b afterwards would look at a
  // wrapped sum.
  if (a > k_u64_max - b) return std::nullopt;
  return a + b;
}

std::optional<std::uint32_t> checked_double(std::uint32_t v) {
  if (v > k_u32_max / 2) return std::nullopt;
  return v * 2;
}

}  // namespace

WorkingValues derive_working_values(const PreviewArgs& args) {
  WorkingValues v;
  // A timeout of 10 gives 10000; zero is kept as zero, since only an absent or overflowing option
  // means 60000.
  if (args.timeout) v.request_timeout_ms = milliseconds(*args.timeout).value_or(60000);
  if (args.memory_limit) v.memory_limit_mb = *args.memory_limit;
  if (args.max_rps) v.max_rps = *args.max_rps;
  return v;
}

TenantPolicyConfig tenant_policy_config(const PreviewArgs& args, const WorkingValues& values) {
  TenantPolicyConfig config;
  if (args.production_mode) {
    config.strategy.value = PolicyResolutionStrategy::Production{};
  } else {
    config.strategy.value = PolicyResolutionStrategy::Development{};
  }

  PolicyDefaults& prod = config.production_defaults;
  // Starts from the stock production values, so a field not assigned below keeps its stock
  // setting.
  prod = PolicyDefaults::production();
  // Read from the option, not from `values`, where an absent timeout has already become 60000 and
  // could no longer select 30000 here.
  const std::optional<std::uint64_t> t_ms = args.timeout ? milliseconds(*args.timeout) : std::nullopt;
  prod.timeout_ms = t_ms.value_or(30000);
  // The wall limit adds 5000 ms to the timeout: 10 seconds gives 15000 beside a timeout and CPU
  // limit of 10000.
  prod.wall_time_limit_ms = t_ms ? checked_add(*t_ms, 5000).value_or(35000) : 35000;
  prod.cpu_time_limit_ms = t_ms.value_or(30000);
  prod.max_queue_size = 100;
  prod.memory_limit_mb = args.memory_limit.value_or(128);
  prod.memory_extra_u64 = 300;
  prod.max_concurrent_requests = 1;
  prod.requests_per_second = args.max_rps.value_or(20);
  // Bursts may reach twice the rate: 30 gives 60, and an absent option gives 40 beside the rate of
  // 20.
  prod.burst_size = args.max_rps ? checked_double(*args.max_rps).value_or(40) : 40;

  PolicyDefaults& dev = config.development_defaults;
  dev.timeout_ms = values.request_timeout_ms;
  // Saturating keeps the wall limit from falling below the timeout, even for the largest values.
  dev.wall_time_limit_ms = checked_add(values.request_timeout_ms, 5000).value_or(k_u64_max);
  dev.cpu_time_limit_ms = values.request_timeout_ms;
  dev.max_queue_size = 500;
  dev.memory_limit_mb = values.memory_limit_mb;
  dev.memory_extra_u64 = 60;
  // These two numbers are also written out in the isolation line of the banner, so change both
  // together.
  dev.max_concurrent_requests = args.production_mode ? 1 : 5;
  dev.requests_per_second = values.max_rps;
  dev.burst_size = checked_double(values.max_rps).value_or(k_u32_max);
  return config;
}

ServerConfig server_config(const PreviewArgs& args, const WorkingValues& values) {
  ServerConfig config;
  config.default_tenant_id = "preview-tenant";
  // Stays true in production mode as well; that option acts through the tenant policy, the worker
  // lifetime and the worker count.
  config.development_mode = true;
  config.metrics_enabled = false;
  config.request_logging = !args.quiet;
  config.console_output = false;
  config.storage.value =
      site::config::StorageBackend::Local{args.build_dir.string(), false};
  config.tenant_policy = tenant_policy_config(args, values);
  config.worker_ttl = std::chrono::seconds(args.production_mode ? 300 : 60);
  config.max_workers = args.production_mode ? 3 : 5;
  config.memory_limit_mb = values.memory_limit_mb;
  config.request_timeout_ms = values.request_timeout_ms;
  config.snapshot_enabled = args.snapshot;
  return config;
}

platform::platform::PlatformConfig platform_config(const std::filesystem::path& build_dir,
                                                   const std::filesystem::path& current_dir,
                                                   const EnvMap& environment) {
  platform::platform::PlatformConfig config;
  config.environment = "preview";
  config.database.name = "brisendal_preview";
  // The database follows `current_dir` and the project directory follows `build_dir`, so they can
  // lie apart: /tmp and /app/build give /tmp/brisendal.db and /app.
  config.database.path = platform::storage::lossy_utf8((current_dir / "brisendal.db").native());
  config.project_dir = platform::storage::lossy_utf8(parent_or_self(build_dir).native());
  config.environment_variables = environment;
  return config;
}

}  // namespace brisendal::commands::preview
