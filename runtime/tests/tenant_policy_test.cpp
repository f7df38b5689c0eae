// Tenant policies: what the built-in defaults make the guards do, and the resolver's memoisation.
#include "runtime/workers/tenant_policy.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/async/clock.hpp"
#include "common/async/scheduler.hpp"
#include "runtime/tests/limits_test_util.hpp"
#include "runtime/workers/concurrency.hpp"
#include "runtime/workers/memory.hpp"
#include "runtime/workers/termination.hpp"

namespace {

using namespace std::chrono_literals;
using common::async::ManualClock;
using runtime::tenant_policy::TenantPolicy;
using runtime::tenant_policy::TenantPolicyResolver;

// A tenant without a policy of its own: a 128 MiB heap, a 35 s wall-time limit, and admission of
// one request at a time at 20 per second after a burst of 40.
TEST(TenantPolicy, DefaultPolicyDrivesTheGuards) {
  TenantPolicyResolver resolver;
  const TenantPolicy p = resolver.resolve_policy("t");

  EXPECT_EQ(runtime::memory::isolate_heap_limit_bytes(p.memory), std::size_t{128} << 20);

  auto clock = std::make_shared<ManualClock>();
  runtime::termination::WorkerTerminationManager guard("t", p.termination, clock);
  guard.start_monitoring();
  clock->advance(35s);
  EXPECT_TRUE(guard.check_should_terminate().ok());
  clock->advance(1ms);
  auto late = guard.check_should_terminate();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "Worker timeout after 35001ms");

  runtime::concurrency::ConcurrencyManager admission(p.concurrency, clock);
  common::async::SingleThreadScheduler sched;
  const auto burst = limits_test::admit_until_refused(sched, admission, "t");
  EXPECT_EQ(burst.admitted, 40);
  EXPECT_EQ(burst.refusal, "Rate limit exceeded for tenant t: 20 req/s");

  // One at a time: a second request waits in the queue while the first holds its permit.
  clock->advance(1s);
  auto first = limits_test::run(sched, admission.try_acquire_permit("t"));
  ASSERT_TRUE(first.ok());
  std::optional<runtime::concurrency::ConcurrencyPermit> held(std::move(first).value());
  std::optional<runtime::concurrency::PermitResult> second;
  boost::asio::co_spawn(
      sched.executor(),
      [&]() -> common::async::Task<void> { second.emplace(co_await admission.try_acquire_permit("t")); },
      boost::asio::detached);
  sched.poll();
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(admission.get_tenant_control("t")->queue_size(), 1u);
  held.reset();
  sched.poll();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->ok());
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
