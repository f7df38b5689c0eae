// The configuration the preview derives from its options: working values, the server
// configuration and both tenant-policy blocks (overflow rows included), the platform configuration.
#include "cli/commands/preview/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace brisendal::commands::preview {
namespace {

using site::config::PolicyDefaults;
using site::config::PolicyResolutionStrategy;

// Feeds option sets through the derivation and compares whole structures with tables of expected
// results. derive_working_values first turns the options into a timeout in milliseconds, a memory
// size and a request rate. tenant_policy_config and server_config then take both the options and
// those values, because the production block must know whether an option was given, which the
// working values no longer tell. The platform configuration is derived separately, from the build
// directory, the current directory and the environment map. Nothing is started or read from disk.
constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

struct Case {
  std::string name;
  PreviewArgs args;
  WorkingValues values;
  PolicyDefaults production;
  PolicyDefaults development;
};

// An empty optional stands for an option that was not given, which differs from 0: timeout 0
// yields limits of 0, 5000 and 0, while no timeout yields the defaults.
PreviewArgs with(bool production, std::optional<std::uint64_t> timeout, std::optional<std::uint64_t> memory,
                 std::optional<std::uint32_t> rps) {
  PreviewArgs a;
  a.production_mode = production;
  a.timeout = timeout;
  a.memory_limit = memory;
  a.max_rps = rps;
  return a;
}

TEST(PreviewSettings, DerivationTable) {
  // The values are positional. The first three come from the timeout t as t, t + 5000 and t, the
  // fifth is the memory, and the last two are the rate and twice the rate. These are the
  // production values when no option is given; the development block starts from the working
  // values instead.
  const PolicyDefaults prod_default{30000, 35000, 30000, 100, 128, 300, 1, 20, 40};
  // Overflow is handled differently in the two blocks. 18446744073709552 seconds do not fit in 64
  // bits as milliseconds, so the timeout counts as not given. One second less fits, but adding
  // 5000 does not: production falls back to 35000 and development stops at the maximum. Likewise
  // 2147483648 * 2 is one past the 32-bit maximum, giving 40 in production and 4294967295 in
  // development, while 2147483647 still doubles to 4294967294.
  const std::vector<Case> cases = {
      {"no options", with(false, {}, {}, {}), {60000, 512, 50}, prod_default,
       {60000, 65000, 60000, 500, 512, 60, 5, 50, 100}},
      {"production mode", with(true, {}, {}, {}), {60000, 512, 50}, prod_default,
       {60000, 65000, 60000, 500, 512, 60, 1, 50, 100}},
      {"timeout 0", with(false, 0, {}, {}), {0, 512, 50}, {0, 5000, 0, 100, 128, 300, 1, 20, 40},
       {0, 5000, 0, 500, 512, 60, 5, 50, 100}},
      {"timeout 1, memory 256, rps 7", with(false, 1, 256, 7), {1000, 256, 7},
       {1000, 6000, 1000, 100, 256, 300, 1, 7, 14}, {1000, 6000, 1000, 500, 256, 60, 5, 7, 14}},
      {"timeout x 1000 overflows", with(false, k_u64_max / 1000 + 1, {}, {}), {60000, 512, 50}, prod_default,
       {60000, 65000, 60000, 500, 512, 60, 5, 50, 100}},
      {"timeout x 1000 + 5000 overflows", with(false, k_u64_max / 1000, {}, {}),
       {k_u64_max / 1000 * 1000, 512, 50},
       {k_u64_max / 1000 * 1000, 35000, k_u64_max / 1000 * 1000, 100, 128, 300, 1, 20, 40},
       {k_u64_max / 1000 * 1000, k_u64_max, k_u64_max / 1000 * 1000, 500, 512, 60, 5, 50, 100}},
      {"rps 2147483648 doubles past 32 bits", with(false, {}, {}, 2147483648u), {60000, 512, 2147483648u},
       {30000, 35000, 30000, 100, 128, 300, 1, 2147483648u, 40},
       {60000, 65000, 60000, 500, 512, 60, 5, 2147483648u, 4294967295u}},
      {"rps 2147483647 still doubles", with(false, {}, {}, 2147483647u), {60000, 512, 2147483647u},
       {30000, 35000, 30000, 100, 128, 300, 1, 2147483647u, 4294967294u},
       {60000, 65000, 60000, 500, 512, 60, 5, 2147483647u, 4294967294u}},
      {"memory 0", with(true, {}, 0, {}), {60000, 0, 50}, {30000, 35000, 30000, 100, 0, 300, 1, 20, 40},
       {60000, 65000, 60000, 500, 0, 60, 1, 50, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkingValues values = derive_working_values(c.args);
    EXPECT_EQ(values, c.values);
    const auto policy = tenant_policy_config(c.args, values);
    EXPECT_EQ(policy.production_defaults, c.production);
    // Both blocks are filled in either mode. Production mode changes one development value, the
    // seventh, from 5 to 1, and selects the strategy checked below.
    EXPECT_EQ(policy.development_defaults, c.development);
    EXPECT_TRUE(policy.overrides.empty());
    if (c.args.production_mode) {
      EXPECT_TRUE(std::holds_alternative<PolicyResolutionStrategy::Production>(policy.strategy.value));
    } else {
      EXPECT_TRUE(std::holds_alternative<PolicyResolutionStrategy::Development>(policy.strategy.value));
    }
  }
}

TEST(PreviewSettings, ServerConfigurationByMode) {
  for (const bool production : {false, true}) {
    for (const bool quiet : {false, true}) {
      PreviewArgs args = with(production, 3, 64, 9);
      args.quiet = quiet;
      // Tied to the mode merely so that both snapshot values occur in the four combinations.
      args.snapshot = production;
      args.build_dir = "out/build";
      // The working values are written by hand to match the options: 3 seconds are 3000 ms, and 64
      // and 9 pass through.
      const auto config = server_config(args, WorkingValues{3000, 64, 9});
      site::config::ServerConfig expected;
      expected.default_tenant_id = "preview-tenant";
      // Stays true in production mode as well; that option acts through the policy strategy, the
      // worker lifetime and the worker count.
      expected.development_mode = true;
      expected.metrics_enabled = false;
      expected.request_logging = !quiet;
      expected.console_output = false;
      expected.storage.value = site::config::StorageBackend::Local{"out/build", false};
      if (production) expected.tenant_policy.strategy.value = PolicyResolutionStrategy::Production{};
      else expected.tenant_policy.strategy.value = PolicyResolutionStrategy::Development{};
      // The derived numbers are 3000 + 5000 = 8000 and 9 * 2 = 18.
      expected.tenant_policy.production_defaults = {3000, 8000, 3000, 100, 64, 300, 1, 9, 18};
      expected.tenant_policy.development_defaults = {3000, 8000, 3000, 500, 64, 60, production ? 1u : 5u, 9, 18};
      expected.worker_ttl = std::chrono::seconds(production ? 300 : 60);
      expected.max_workers = production ? 3 : 5;
      expected.memory_limit_mb = 64;
      expected.request_timeout_ms = 3000;
      expected.snapshot_enabled = production;
      // Compares the whole structure, so a field not set above must still have its default value.
      EXPECT_EQ(config, expected) << production << quiet;
    }
  }
}

TEST(PreviewSettings, PlatformConfiguration) {
  struct Row {
    const char* build_dir;
    const char* project_dir;
  };
  // The project directory is the parent of the build directory, with a trailing slash ignored. A
  // single relative name gives an empty path, and the root is its own parent.
  for (const Row r : {Row{".brisendal", ""}, Row{"app/.brisendal", "app"}, Row{"/srv/app/build", "/srv/app"},
                      Row{"build/", ""}, Row{"/srv/app/build/", "/srv/app"}, Row{"/", "/"}}) {
    const EnvMap env{{"ORIGIN", "http://localhost:3000"}, {"API_KEY", "k"}};
    const auto config = platform_config(r.build_dir, "/work/here", env);
    EXPECT_EQ(config.environment, "preview");
    EXPECT_EQ(config.database.name, "brisendal_preview");
    // The database belongs to the current directory, whatever the build directory is.
    EXPECT_EQ(config.database.path, "/work/here/brisendal.db");
    EXPECT_EQ(config.project_dir, r.project_dir) << r.build_dir;
    EXPECT_EQ(config.environment_variables, env);
  }
}

}  // namespace
}  // namespace brisendal::commands::preview
