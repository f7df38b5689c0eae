/*
 * Checks how PlatformSettings turns text variables into values and how the project root is
 * searched for. The settings tests go through with(), which answers lookups from a map, so the
 * variables of the surrounding process play no part. Unusable numbers are expected to fall back to
 * defaults without an error, whereas a readable but unusable zero is caught later by validate. The
 * root search runs on a directory tree made for the test.
 */
#include "platform/config.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace platform::config {
namespace {

// The lambda borrows env, which outlives the from_lookup call, and returns a copy of each value
// found. A name that is not in the map reads as unset.
PlatformSettings with(const std::map<std::string, std::string>& env) {
  return PlatformSettings::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    // The map compares std::string keys alone, so the view has to become a string first.
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Unset variables keep the built-in defaults (whose effects are tested with the stores that use
// them, e.g. the value cap in kv_store_test), the result validates, and nothing is premium unless
// configured.
TEST(PlatformSettings, NothingSetKeepsTheBuiltInDefaults) {
  // Ties references to the named fields so that one comparison covers them all. A new setting must
  // be added to the list, or its default goes unchecked.
  auto fields = [](const PlatformSettings& x) {
    return std::tie(x.db_max_connections, x.db_min_connections, x.db_connection_timeout_ms, x.db_max_lifetime_ms,
                    x.kv_max_value_size, x.cb_failure_threshold, x.cb_recovery_timeout_ms, x.metrics_enabled,
                    x.metrics_prefix, x.per_tenant_metrics, x.premium_credentials);
  };
  const PlatformSettings s = with({});
  const PlatformSettings built_in{};
  EXPECT_TRUE(fields(s) == fields(built_in));
  EXPECT_TRUE(s.premium_credentials.empty());
  EXPECT_TRUE(s.validate().ok());
}

// Accepts digits with at most one leading '+', and leading zeros, so "007" is 7. Spaces, a sign of
// minus, a decimal point or an exponent make the whole value unusable, and the default stays: 10,
// 5000, 5 or 30000 by variable. The connection count ends at 4294967295, the 32-bit maximum, while
// the connection timeout uses all 64 bits.
TEST(PlatformSettings, NumberParsingTable) {
  struct Case {
    std::string var;
    std::string value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"PLATFORM_DB_MAX_CONNECTIONS", "+20", 20},
      {"PLATFORM_DB_MAX_CONNECTIONS", " 20", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "20 ", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "20.0", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "-1", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "4294967296", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "4294967295", 4294967295u},
      {"PLATFORM_DB_MAX_CONNECTIONS", "", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "+", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "++1", 10},
      {"PLATFORM_DB_MAX_CONNECTIONS", "007", 7},
      {"PLATFORM_DB_MAX_CONNECTIONS", "\xff", 10},
      {"PLATFORM_DB_CONNECTION_TIMEOUT_MS", "0", 0},
      {"PLATFORM_DB_CONNECTION_TIMEOUT_MS", "18446744073709551615", 18446744073709551615u},
      {"PLATFORM_DB_CONNECTION_TIMEOUT_MS", "18446744073709551616", 5000},
      {"PLATFORM_CB_FAILURE_THRESHOLD", "7", 7},
      {"PLATFORM_CB_FAILURE_THRESHOLD", "x", 5},
      {"PLATFORM_CB_RECOVERY_TIMEOUT_MS", "1", 1},
      {"PLATFORM_CB_RECOVERY_TIMEOUT_MS", "1e3", 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    PlatformSettings s = with({{c.var, c.value}});
    // The last branch takes every other name, so a row for a new variable needs its own condition
    // here.
    std::uint64_t got = c.var == "PLATFORM_DB_MAX_CONNECTIONS"         ? s.db_max_connections
                        : c.var == "PLATFORM_DB_CONNECTION_TIMEOUT_MS" ? s.db_connection_timeout_ms
                        : c.var == "PLATFORM_CB_FAILURE_THRESHOLD"     ? s.cb_failure_threshold
                                                                       : s.cb_recovery_timeout_ms;
    EXPECT_EQ(got, c.expected);
  }
}

// Any spelling of "true" switches metrics on, and other readable text, even "1" or "yes", switches
// them off. Unset and the invalid byte "\xff" both keep the default, which is on.
TEST(PlatformSettings, MetricsSwitchesAndPrefix) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"true", true}, {"tRuE", true}, {"TRUE", true},
                                   {"1", false},         {"", false},    {"false", false}, {"yes", false},
                                   {"\xff", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> env;
    if (c.value) env["PLATFORM_METRICS_ENABLED"] = *c.value;
    EXPECT_EQ(with(env).metrics_enabled, c.enabled);
  }
  // A variable set to the empty string counts as set: the prefix becomes empty instead of
  // returning to its default.
  EXPECT_EQ(with({{"PLATFORM_METRICS_PREFIX", ""}}).metrics_prefix, "");
  EXPECT_EQ(with({{"PLATFORM_METRICS_PREFIX", "app"}}).metrics_prefix, "app");
  EXPECT_EQ(with({{"PLATFORM_PREMIUM_CREDENTIALS", "a,,b"}}).premium_credentials,
            (std::vector<std::string>{"a", "b"}));
}

TEST(PlatformSettings, ZeroConnectionsIsRefused) {
  // Zero parses as a number, so the lookup keeps it; the refusal comes from validate, whose
  // message must name the variable.
  PlatformSettings s = with({{"PLATFORM_DB_MAX_CONNECTIONS", "0"}});
  EXPECT_EQ(s.db_max_connections, 0u);
  auto r = s.validate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::PlatformErrorKind::Configuration);
  EXPECT_NE(r.error().to_string().find("PLATFORM_DB_MAX_CONNECTIONS"), std::string::npos);
}

// Markers are added from the outermost directory inwards, and each new one must win over those
// further up.
TEST(FindProjectRoot, NearestMarkerWins) {
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs apart; the removal that follows clears what an earlier
  // run with the same id left.
  fs::path base = fs::temp_directory_path() / ("platform_root_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "proj" / "sub" / "deep");
  // The temporary stream closes at the end of the statement, so the file exists before the search.
  std::ofstream(base / "proj" / "package.json") << "{}";
  EXPECT_EQ(platform::find_project_root_from(base / "proj" / "sub" / "deep"), base / "proj");
  std::ofstream(base / "proj" / "sub" / "Cargo.toml") << "";
  EXPECT_EQ(platform::find_project_root_from(base / "proj" / "sub" / "deep"), base / "proj" / "sub");
  fs::create_directories(base / "proj" / "sub" / "deep" / ".git");
  EXPECT_EQ(platform::find_project_root_from(base / "proj" / "sub" / "deep"), base / "proj" / "sub" / "deep");
  fs::remove_all(base);
  ASSERT_TRUE(platform::find_project_root().has_value());
}

}  // namespace
}  // namespace platform::config
