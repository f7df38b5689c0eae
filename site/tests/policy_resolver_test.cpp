// ServerTenantPolicyResolver: which block a tenant gets, overrides and their cache, the fixed
// values of each policy kind, saturation of out-of-range values, concurrent first resolutions.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <limits>

#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "site/policy_resolver.hpp"

namespace {

using namespace site::config;
using site::policy_resolver::ServerTenantPolicyResolver;
using site::policy_resolver::TenantPolicy;
using Strategy = PolicyResolutionStrategy;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Runs one resolution to its end on a scheduler of its own. The override cache belongs to the
// resolver, so calls on the same resolver still share it.
TenantPolicy resolve(const ServerTenantPolicyResolver& r, std::string tenant) {
  common::async::SingleThreadScheduler s;
  return s.block_on(r.resolve_policy(std::move(tenant)));
}

TenantPolicyConfig with_strategy(Strategy strategy) {
  TenantPolicyConfig c;
  c.strategy = std::move(strategy);
  return c;
}

TEST(PolicyResolver, StrategyAndOverrideChooseTheBaseBlock) {
  // To read a row: {Production, true, false, false} has the development flag set and no override,
  // so the strategy decides and the production block is expected. The same row with an override
  // expects the development block.
  struct Row {
    Strategy strategy;
    bool is_development;
    bool has_override;
    bool expect_development;
  };
  // A custom strategy brings no block of its own: its two rows choose by the development flag, as
  // the Automatic rows do.
  const Strategy custom{Strategy::Custom{"http://policy", 100, 60}};
  const std::vector<Row> rows = {
      {{Strategy::Automatic{}}, false, false, false},  {{Strategy::Automatic{}}, true, false, true},
      {{Strategy::Production{}}, true, false, false},  {{Strategy::Development{}}, false, false, true},
      {custom, false, false, false},                   {custom, true, false, true},
      // With an override the development flag alone picks the base; the strategy is not consulted.
      {{Strategy::Production{}}, true, true, true},    {{Strategy::Development{}}, false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.strategy.debug() + (row.is_development ? " dev" : " prod") + (row.has_override ? " +o" : ""));
    TenantPolicyConfig c = with_strategy(row.strategy);
    // An empty override changes no value, so the result still equals a plain base block, yet its
    // presence alone changes how the base is chosen.
    if (row.has_override) c.overrides["t"] = TenantPolicyOverride{};
    ServerTenantPolicyResolver r(c, row.is_development);
    const TenantPolicy p = resolve(r, "t");
    // The expected record comes from the resolver's own factory methods, so this test checks the
    // choice of block; the next one pins the values.
    const TenantPolicy expected = row.expect_development ? r.create_policy_from_development_defaults("t")
                                                         : r.create_policy_from_production_defaults("t");
    EXPECT_EQ(p, expected);
  }
}

TEST(PolicyResolver, PolicyKindsCarryTheirFixedValues) {
  ServerTenantPolicyResolver r(TenantPolicyConfig{}, false);
  const TenantPolicy p = r.create_policy_from_production_defaults("acme");
  EXPECT_EQ(p.tenant_id, "acme");
  EXPECT_EQ(p.memory.limit_mb, 128u);
  EXPECT_EQ(p.memory.pressure_threshold_percent, 80);
  EXPECT_TRUE(p.memory.extra_flag_1 && p.memory.extra_flag_2 && p.memory.monitoring_enabled);
  EXPECT_EQ(p.memory.extra_u64, 300u);
  EXPECT_EQ(p.memory.extra_u32, 10u);
  EXPECT_TRUE(p.memory.extra_flag_3 && p.memory.extra_flag_4 && p.memory.extra_flag_5);
  EXPECT_EQ(p.concurrency.queue_timeout_ms, 5000u);
  EXPECT_EQ(p.concurrency.max_concurrent_requests, 1u);
  EXPECT_EQ(p.concurrency.requests_per_second, 20u);
  EXPECT_EQ(p.concurrency.burst_size, 40u);
  EXPECT_EQ(p.concurrency.max_queue_size, 100u);
  EXPECT_TRUE(p.concurrency.enabled);
  EXPECT_EQ(p.termination.cpu_time_limit_ms, 30000u);
  EXPECT_EQ(p.termination.wall_time_limit_ms, 35000u);
  EXPECT_EQ(p.termination.extra_ms, 5000u);
  // Twice the wall limit, 2 * 35000. The development block below does not follow this rule: its
  // value is 0, not 610000.
  EXPECT_EQ(p.termination.runaway_limit_ms, 70000u);
  EXPECT_TRUE(p.termination.hard_termination_enabled && p.termination.extra_flag);

  // An empty tenant id is accepted and copied into the policy as it is.
  const TenantPolicy d = r.create_policy_from_development_defaults("");
  EXPECT_EQ(d.tenant_id, "");
  EXPECT_EQ(d.memory.limit_mb, 512u);
  EXPECT_EQ(d.memory.pressure_threshold_percent, 90);
  EXPECT_FALSE(d.memory.extra_flag_1 || d.memory.extra_flag_2 || d.memory.monitoring_enabled);
  EXPECT_EQ(d.memory.extra_u64, 30u);
  EXPECT_EQ(d.memory.extra_u32, 50u);
  EXPECT_FALSE(d.memory.extra_flag_3 || d.memory.extra_flag_4 || d.memory.extra_flag_5);
  EXPECT_EQ(d.concurrency.queue_timeout_ms, 30000u);
  EXPECT_EQ(d.concurrency.max_concurrent_requests, 10u);
  EXPECT_EQ(d.concurrency.requests_per_second, 100u);
  EXPECT_EQ(d.concurrency.burst_size, 200u);
  EXPECT_EQ(d.concurrency.max_queue_size, 1000u);
  EXPECT_FALSE(d.concurrency.enabled);
  EXPECT_EQ(d.termination.cpu_time_limit_ms, 300000u);
  EXPECT_EQ(d.termination.wall_time_limit_ms, 305000u);
  EXPECT_EQ(d.termination.extra_ms, 10000u);
  EXPECT_EQ(d.termination.runaway_limit_ms, 0u);
  EXPECT_FALSE(d.termination.hard_termination_enabled || d.termination.extra_flag);
}

TEST(PolicyResolver, OverrideReplacesOnlyPresentValues) {
  TenantPolicyConfig c;
  // operator[] creates the override here, with its other values absent.
  c.overrides["wall"].wall_time_limit_ms = 9000;
  // Filled by position, in the declared order of the fields. The eight values differ, so two
  // swapped fields would show up in the checks below.
  TenantPolicyOverride all{1, 2, 3, 4, 5, 6, 7, 8};
  c.overrides["all"] = all;
  ServerTenantPolicyResolver r(c, false);

  const TenantPolicy wall = resolve(r, "wall");
  EXPECT_EQ(wall.termination.wall_time_limit_ms, 9000u);
  // Doubling the overridden limit would give 18000. The override replaces the wall limit without
  // this value being worked out again.
  EXPECT_EQ(wall.termination.runaway_limit_ms, 70000u);  // from the base block, not the override
  TenantPolicy expected = r.create_policy_from_production_defaults("wall");
  expected.termination.wall_time_limit_ms = 9000;
  EXPECT_EQ(wall, expected);

  const TenantPolicy p = resolve(r, "all");
  EXPECT_EQ(p.termination.wall_time_limit_ms, 1u);
  EXPECT_EQ(p.termination.cpu_time_limit_ms, 2u);
  EXPECT_EQ(p.concurrency.max_queue_size, 3u);
  EXPECT_EQ(p.memory.limit_mb, 4u);
  EXPECT_EQ(p.memory.extra_u64, 5u);
  EXPECT_EQ(p.concurrency.max_concurrent_requests, 6u);
  EXPECT_EQ(p.concurrency.requests_per_second, 7u);
  EXPECT_EQ(p.concurrency.burst_size, 8u);
}

// Values past a 32-bit policy field stop at its largest value instead of losing their high bits
// (4294967424 MB would otherwise become 128 MB, 2^32 concurrent requests would become 0), and a
// doubled wall limit stops at the largest 64-bit value instead of wrapping.
TEST(PolicyResolver, OutOfRangeValuesSaturate) {
  TenantPolicyConfig c;
  c.production_defaults.memory_limit_mb = 4294967424ull;
  c.production_defaults.max_concurrent_requests = 1ull << 32;
  c.production_defaults.max_queue_size = kU64Max;
  // This is 2^63, the smallest wall limit whose double no longer fits: 2^64 is one past the
  // largest 64-bit value.
  c.production_defaults.wall_time_limit_ms = kU64Max / 2 + 1;
  // Cut to its low 32 bits, this would be a queue size of 5.
  c.overrides["o"].max_queue_size = (1ull << 32) + 5;
  c.overrides["o"].memory_limit_mb = 4294967424ull;
  c.overrides["o"].max_concurrent_requests = kU64Max;
  ServerTenantPolicyResolver r(c, false);

  const TenantPolicy p = resolve(r, "plain");
  EXPECT_EQ(p.memory.limit_mb, kU32Max);
  EXPECT_EQ(p.concurrency.max_concurrent_requests, kU32Max);
  EXPECT_EQ(p.concurrency.max_queue_size, kU32Max);
  EXPECT_EQ(p.termination.runaway_limit_ms, kU64Max);

  ServerTenantPolicyResolver small(TenantPolicyConfig{}, true);
  const TenantPolicy o = resolve(small, "x");
  EXPECT_EQ(o.memory.limit_mb, 512u);
  // The development flag makes the development block the base, and its values are small, so the
  // capped numbers below must come from the override.
  ServerTenantPolicyResolver ro(c, true);
  const TenantPolicy over = resolve(ro, "o");
  EXPECT_EQ(over.memory.limit_mb, kU32Max);
  EXPECT_EQ(over.concurrency.max_queue_size, kU32Max);
  EXPECT_EQ(over.concurrency.max_concurrent_requests, kU32Max);

  // The largest input that still doubles exactly: kU64Max / 2 is 2^63 - 1, and twice that is 2^64
  // - 2, one below the cap.
  EXPECT_EQ(site::policy_resolver::saturating_double(kU64Max / 2), kU64Max - 1);
  EXPECT_EQ(site::policy_resolver::saturate_u32(kU32Max), kU32Max);
}

TEST(PolicyResolver, OverridePoliciesAreCachedAndLogged) {
  common::log::CaptureGuard capture(spdlog::level::debug);
  TenantPolicyConfig c;
  c.overrides["Acme"].cpu_time_limit_ms = 1234;
  ServerTenantPolicyResolver r(c, false);
  common::async::SingleThreadScheduler s;

  const TenantPolicy first = s.block_on(r.resolve_policy("Acme"));
  EXPECT_TRUE(capture.sink().contains("Applied overrides for tenant: Acme"));
  EXPECT_TRUE(capture.sink().contains("Applied policy override for tenant: Acme"));
  EXPECT_FALSE(capture.sink().contains("Using cached policy override"));
  // Cleared so that the checks below see the second call alone; "Applied" from the first call
  // would otherwise still be found.
  capture.sink().clear();

  const TenantPolicy second = s.block_on(r.resolve_policy("Acme"));
  EXPECT_EQ(second, first);
  EXPECT_TRUE(capture.sink().contains("Using cached policy override for tenant: Acme"));
  EXPECT_FALSE(capture.sink().contains("Applied"));

  // Letter case makes another tenant: no override, no cache entry.
  const TenantPolicy other = s.block_on(r.resolve_policy("acme"));
  EXPECT_EQ(other, r.create_policy_from_production_defaults("acme"));
  EXPECT_TRUE(capture.sink().contains("Resolved policy for tenant acme using strategy: Automatic"));
  // The one entry is Acme's: the policy of acme, which has no override, was not cached.
  EXPECT_EQ(s.block_on(r.cached_overrides()), 1u);
}

TEST(PolicyResolver, CustomStrategyWarnsOnEveryResolution) {
  common::log::CaptureGuard capture(spdlog::level::debug);
  ServerTenantPolicyResolver r(with_strategy({Strategy::Custom{"http://policy.local", 250, 60}}), false);
  // Both passes use the same resolver. Since a policy without an override is not cached, the
  // second pass goes through the strategy again and warns again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(resolve(r, "t"), r.create_policy_from_production_defaults("t"));
  int endpoint = 0, timeout = 0;
  for (const auto& m : capture.sink().messages()) {
    // The comparison adds 1 when the text is found and 0 otherwise, so the totals count the
    // matching messages.
    endpoint += m.find("Custom policy resolver not yet implemented for endpoint: http://policy.local") !=
                std::string::npos;
    timeout += m.find("Using timeout: 250ms, falling back to automatic resolution") != std::string::npos;
  }
  EXPECT_EQ(endpoint, 2);
  EXPECT_EQ(timeout, 2);
}

TEST(PolicyResolver, BlockTimeoutChangesNoPolicyValue) {
  TenantPolicyConfig c;
  c.production_defaults.timeout_ms = 1;
  c.development_defaults.timeout_ms = 2;
  ServerTenantPolicyResolver changed(c, false), plain(TenantPolicyConfig{}, false);
  EXPECT_EQ(resolve(changed, "t"), resolve(plain, "t"));
  // With the development flag off, resolve() reaches the production block, so the development
  // block is compared through its factory method instead.
  EXPECT_EQ(changed.create_policy_from_development_defaults("t"), plain.create_policy_from_development_defaults("t"));
}

// Many first resolutions of override tenants at once on several threads: each gets its policy and
// the cache ends with one entry per tenant.
TEST(PolicyResolver, ConcurrentFirstResolutionsAgree) {
  TenantPolicyConfig c;
  // Tenant t0 gets 7, t1 gets 8 and so on up to 14 for t7, so a policy handed to the wrong tenant
  // would be noticed.
  for (int i = 0; i < 8; ++i) c.overrides["t" + std::to_string(i)].burst_size = 7u + i;
  auto r = std::make_shared<ServerTenantPolicyResolver>(c, false);
  common::async::MultiThreadScheduler pool(4);
  std::vector<std::future<TenantPolicy>> results;
  // Spreading 200 requests over 8 tenants gives 25 per tenant, so several may find the cache still
  // empty for the same tenant at once.
  for (int n = 0; n < 200; ++n) {
    std::string tenant = "t" + std::to_string(n % 8);
    // use_future turns the coroutine's outcome into a future; get() below waits for it and
    // rethrows an exception that the coroutine threw.
    results.push_back(boost::asio::co_spawn(pool.executor(), r->resolve_policy(tenant), boost::asio::use_future));
  }
  for (int n = 0; n < 200; ++n) {
    const TenantPolicy p = results[n].get();
    EXPECT_EQ(p.tenant_id, "t" + std::to_string(n % 8));
    // For n = 13 the tenant is t5 and the burst size is 7 + 5 = 12.
    EXPECT_EQ(p.concurrency.burst_size, 7u + n % 8);
  }
  // Asked after the futures are done, so the count is final. Repeated first resolutions of one
  // tenant must not add up to more than one entry.
  EXPECT_EQ(common::async::block_on(pool.executor(), r->cached_overrides()), 8u);
}

}  // namespace
