// What the preview derives from its options before it builds anything: the three working values,
// the server configuration with its tenant-policy blocks, and the platform configuration.
// Thread rule: pure functions over their arguments, callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "cli/commands/preview/environment.hpp"
#include "cli/commands/preview/preview.hpp"
#include "platform/platform.hpp"
#include "site/config.hpp"

namespace brisendal::commands::preview {

struct WorkingValues {
  std::uint64_t request_timeout_ms = 60000;  // timeout x 1000; 60000 when absent or too large
  std::uint64_t memory_limit_mb = 512;
  std::uint32_t max_rps = 50;
  bool operator==(const WorkingValues&) const = default;
};

WorkingValues derive_working_values(const PreviewArgs& args);

// The tenant-policy section: Production or Development strategy, no overrides, both blocks
// filled from the options (production block fallbacks on overflow, development block saturating).
site::config::TenantPolicyConfig tenant_policy_config(const PreviewArgs& args,
                                                                    const WorkingValues& values);

// The request service's configuration: the defaults with the preview's fields set.
site::config::ServerConfig server_config(const PreviewArgs& args, const WorkingValues& values);

// The platform configuration: environment "preview", the database "brisendal.db" in
// `current_dir`, the build directory's parent as project directory, a copy of the environment.
platform::platform::PlatformConfig platform_config(const std::filesystem::path& build_dir,
                                                   const std::filesystem::path& current_dir,
                                                   const EnvMap& environment);

}  // namespace brisendal::commands::preview
