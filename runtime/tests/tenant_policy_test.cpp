// Tenant policies: the built-in defaults and the resolver's memoisation.
#include "runtime/tenant_policy.hpp"

#include <gtest/gtest.h>

namespace {

using runtime::tenant_policy::TenantPolicy;
using runtime::tenant_policy::TenantPolicyResolver;

TEST(TenantPolicy, DefaultValues) {
  TenantPolicyResolver resolver;
  const TenantPolicy& p = resolver.default_policy();
  EXPECT_EQ(p.tenant_id, "");
  EXPECT_EQ(resolver.version(), "0.1.0-dev");

  EXPECT_EQ(p.memory.limit_mb, 128u);
  EXPECT_EQ(p.memory.pressure_threshold_percent, 80u);
  EXPECT_TRUE(p.memory.extra_flag_1);
  EXPECT_FALSE(p.memory.extra_flag_2);
  EXPECT_TRUE(p.memory.monitoring_enabled);
  EXPECT_EQ(p.memory.extra_u64, 300u);
  EXPECT_EQ(p.memory.extra_u32, 5u);
  EXPECT_TRUE(p.memory.extra_flag_3 && p.memory.extra_flag_4 && p.memory.extra_flag_5);
  EXPECT_EQ(p.memory.limit_bytes(), 128ull << 20);

  EXPECT_EQ(p.concurrency.queue_timeout_ms, 5000u);
  EXPECT_EQ(p.concurrency.max_concurrent_requests, 1u);
  EXPECT_EQ(p.concurrency.requests_per_second, 20u);
  EXPECT_EQ(p.concurrency.burst_size, 40u);
  EXPECT_EQ(p.concurrency.max_queue_size, 100u);
  EXPECT_TRUE(p.concurrency.enabled);

  EXPECT_EQ(p.termination.cpu_time_limit_ms, 30000u);
  EXPECT_EQ(p.termination.wall_time_limit_ms, 35000u);
  EXPECT_EQ(p.termination.extra_ms, 100u);
  EXPECT_EQ(p.termination.runaway_limit_ms, 60000u);
  EXPECT_TRUE(p.termination.hard_termination_enabled);
  EXPECT_TRUE(p.termination.extra_flag);
}

TEST(TenantPolicy, ResolveRemembersEachTenantById) {
  TenantPolicyResolver resolver;
  struct Case {
    std::string tenant;
    std::size_t remembered_after;
  };
  // Case matters; the empty id is an ordinary key; a second resolution adds nothing.
  const Case cases[] = {{"tenant-a", 1}, {"tenant-a", 1}, {"TENANT-A", 2}, {"", 3}, {"", 3}};
  for (const auto& c : cases) {
    TenantPolicy expected = resolver.default_policy();
    expected.tenant_id = c.tenant;
    EXPECT_EQ(resolver.resolve_policy(c.tenant), expected) << c.tenant;
    EXPECT_EQ(resolver.size(), c.remembered_after) << c.tenant;
  }
}

TEST(TenantPolicy, ReturnedPolicyIsAnIndependentCopy) {
  TenantPolicyResolver resolver;
  TenantPolicy first = resolver.resolve_policy("t");
  first.memory.limit_mb = 1;
  first.termination.hard_termination_enabled = false;
  first.tenant_id = "changed";
  TenantPolicy again = resolver.resolve_policy("t");
  EXPECT_EQ(again.tenant_id, "t");
  EXPECT_EQ(again.memory.limit_mb, 128u);
  EXPECT_TRUE(again.termination.hard_termination_enabled);
}

}  // namespace
