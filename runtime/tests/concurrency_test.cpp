// Per-tenant admission: token bucket on a manual clock, the fair wait queue with its bound and
// time-out, and the manager's one control per tenant.
#include "runtime/workers/concurrency.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "common/log.hpp"
#include "runtime/tests/limits_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using common::async::ManualClock;
using common::async::SingleThreadScheduler;
using common::async::Task;
using runtime::concurrency::ConcurrencyConfig;
using runtime::concurrency::ConcurrencyError;
using runtime::concurrency::ConcurrencyManager;
using runtime::concurrency::PermitResult;
using runtime::concurrency::TenantConcurrencyControl;
using runtime::concurrency::TokenBucket;

// A short time-out keeps the test that waits it out quick, and a queue of two makes the third
// waiter the first one refused. Tests that leave max_concurrent_requests alone rely on its default
// of a single permit.
ConcurrencyConfig scaled_config() {
  ConcurrencyConfig c;
  c.queue_timeout_ms = 30;
  c.max_queue_size = 2;
  return c;
}

TEST(AdmissionTokenBucket, BurstThenRefillAtFiftyMilliseconds) {
  auto clock = std::make_shared<ManualClock>();
  TokenBucket bucket("t", 20, 40, clock);
  const auto created = clock->now();
  // Empties the bucket while the clock stands still, so the steps below start from zero tokens.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(bucket.try_consume()) << i;

  struct Step {
    std::chrono::milliseconds at;  // since the bucket's creation
    bool passes;
    std::chrono::milliseconds refill_time;  // stored refill time afterwards
  };
  // At 20 tokens per second one token takes 50 ms; 49 ms earn only 0.98 of one. A refused take
  // must leave the refill time alone, or a caller retrying every 49 ms would lose its part of a
  // token each time and never pass.
  const Step steps[] = {
      {0ms, false, 0ms},     // the 41st within the burst
      {49ms, false, 0ms},    // not yet one whole token: the refill time stays
      {50ms, true, 50ms},    // one token earned and taken
      {50ms, false, 50ms},   //
      {99ms, false, 50ms},   // 49 ms after the last refill that added tokens
      {100ms, true, 100ms},  //
      {10s, true, 10s},      // long idle: the bucket fills up to its capacity only
  };
  for (const auto& s : steps) {
    // Times are set from the creation time, not added up, so a row can be read without the ones
    // before it.
    clock->set(created + s.at);
    EXPECT_EQ(bucket.try_consume(), s.passes) << s.at.count();
    EXPECT_EQ(bucket.last_refill(), created + s.refill_time) << s.at.count();
  }
  // The last idle spell of 9.9 s would earn 198 tokens; the cap leaves 40, and the step took one.
  EXPECT_EQ(bucket.available(), 39u);
}

TEST(AdmissionTokenBucket, ConfigurationExtremes) {
  struct Case {
    std::uint32_t rate, burst;
    int admitted_at_start, admitted_after_a_minute;
  };
  // No burst admits nothing even with a rate, no rate never refills the burst, and a minute at
  // 1000 per second still gives no more than the burst of 2.
  const Case cases[] = {{20, 0, 0, 0}, {0, 3, 3, 0}, {1000, 2, 2, 2}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    TokenBucket bucket("t", c.rate, c.burst, clock);
    int admitted = 0;
    // Ten tries exceed the largest burst in the table, so the sum of the true results is the
    // number of tokens there were.
    for (int i = 0; i < 10; ++i) admitted += bucket.try_consume();
    EXPECT_EQ(admitted, c.admitted_at_start);
    clock->advance(60s);
    admitted = 0;
    for (int i = 0; i < 10; ++i) admitted += bucket.try_consume();
    EXPECT_EQ(admitted, c.admitted_after_a_minute);
  }
}

// Concurrent takes never pass without a token, and a refill racing with takes loses none.
TEST(AdmissionTokenBucket, ConcurrentTakesAdmitExactlyTheTokens) {
  auto clock = std::make_shared<ManualClock>();
  TokenBucket bucket("t", 1000, 40, clock);
  // The threads spin on the flag so that their takes overlap instead of running one thread after
  // another. Joining before the return keeps the captured locals alive for them and makes the
  // count final.
  auto race = [&](int threads, int per_thread) {
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < per_thread; ++i) admitted += bucket.try_consume();
      });
    }
    go = true;
    for (auto& th : pool) th.join();
    return admitted.load();
  };
  // 1000 tries compete for 40 tokens, and the clock doesn't move, so no refill can add to them.
  EXPECT_EQ(race(8, 125), 40);
  clock->advance(20ms);  // 20 tokens, added by whichever take refills first
  // A refill counted twice would admit more than 20 of the 400 tries, and one that overwrote a
  // concurrent take would also show here.
  EXPECT_EQ(race(8, 50), 20);
  EXPECT_EQ(bucket.available(), 0u);
}

TEST(AdmissionError, MessagesAndExecutorForm) {
  struct Case {
    ConcurrencyError error;
    const char* message;
    const char* debug;
  };
  // Texts are compared in full, so a change of wording or of the order of fields fails here. The
  // number is a rate, a queue bound or a time in milliseconds, depending on the kind.
  const Case cases[] = {
      {ConcurrencyError::rate_limit_exceeded("t", 20), "Rate limit exceeded for tenant t: 20 req/s",
       "RateLimitExceeded { tenant_id: \"t\", limit: 20 }"},
      {ConcurrencyError::queue_full("t", 100), "Queue full for tenant t: 100 requests",
       "QueueFull { tenant_id: \"t\", max_queue_size: 100 }"},
      {ConcurrencyError::queue_timeout("t", 5000), "Queue timeout for tenant t after 5000ms",
       "QueueTimeout { tenant_id: \"t\", timeout_ms: 5000 }"},
      {ConcurrencyError::semaphore_closed("t"), "Semaphore closed for tenant t",
       "SemaphoreClosed { tenant_id: \"t\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The runtime error puts its own prefix before the plain message, not before the debug form.
    EXPECT_EQ(c.error.to_runtime_error().to_string(),
              std::string("Resource limit exceeded: Concurrency control: ") + c.message);
  }
}

// Spawns a permit request on the scheduler; the outcome lands in `out`.
void spawn_request(SingleThreadScheduler& sched, std::shared_ptr<TenantConcurrencyControl> control,
                   std::optional<PermitResult>& out) {
  // The lambda owns a share of the control, but holds out by reference, so the caller's optional
  // must outlive the request. The request moves on only while the scheduler runs, which is why
  // callers poll after spawning.
  boost::asio::co_spawn(
      sched.executor(),
      [control, &out]() -> Task<void> { out.emplace(co_await control->try_acquire_permit()); },
      boost::asio::detached);
}

TEST(AdmissionQueue, WaiterGetsThePermitWhenTheHolderLetsGo) {
  SingleThreadScheduler sched;
  auto control = std::make_shared<TenantConcurrencyControl>("t", scaled_config());
  common::log::CaptureGuard capture;
  auto first = limits_test::run(sched, control->try_acquire_permit());
  ASSERT_TRUE(first.ok());
  std::optional<PermitResult> second;
  spawn_request(sched, control, second);
  // Runs the request up to the point where it queues; without it the checks below would see an
  // empty queue.
  sched.poll();
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(control->queue_size(), 1u);
  EXPECT_TRUE(capture.sink().contains("Queueing request for tenant t, position: 1"));
  { auto released = std::move(first).value(); }
  // Waits for an outcome, not for success: if the released permit never reached the waiter, its
  // time-out would fill second with an error and the check below would fail instead of the loop
  // hanging.
  sched.block_on([&]() -> Task<void> {
    while (!second) co_await common::async::sleep_for(1ms);
  }());
  ASSERT_TRUE(second->ok());
  EXPECT_EQ(control->queue_size(), 0u);
  EXPECT_TRUE(capture.sink().contains("Released concurrency permit for tenant t"));
  EXPECT_TRUE(capture.sink().contains("Acquired queued permit for tenant t"));
}

TEST(AdmissionQueue, TimeOutAndZeroPermits) {
  struct Case {
    std::uint32_t max_concurrent;
    bool hold_first;
  };
  // Two ways to run out of time: the only permit is held by someone else, or there is no permit at
  // all and even a first request waits in vain.
  for (const auto& c : {Case{1, true}, Case{0, false}}) {
    SingleThreadScheduler sched;
    auto config = scaled_config();
    config.max_concurrent_requests = c.max_concurrent;
    auto control = std::make_shared<TenantConcurrencyControl>("t", config);
    // Declared outside the if so that the permit stays taken while the second request waits.
    std::optional<PermitResult> held;
    if (c.hold_first) held.emplace(limits_test::run(sched, control->try_acquire_permit()));
    auto r = limits_test::run(sched, control->try_acquire_permit());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ConcurrencyError::Kind::QueueTimeout);
    EXPECT_EQ(r.error().message(), "Queue timeout for tenant t after 30ms");
    // A waiter that times out must leave the queue, or its place would count against the bound for
    // good.
    EXPECT_EQ(control->queue_size(), 0u);
  }
}

TEST(AdmissionQueue, BoundRefusesOrJoinsWhenDisabled) {
  for (bool enabled : {true, false}) {
    SingleThreadScheduler sched;
    auto config = scaled_config();
    config.enabled = enabled;
    // Long enough that no waiter times out, so what happens below comes from the bound or from a
    // released permit.
    config.queue_timeout_ms = 60'000;
    auto control = std::make_shared<TenantConcurrencyControl>("t", config);
    auto held = limits_test::run(sched, control->try_acquire_permit());
    std::optional<PermitResult> waiting[3];
    for (auto& w : waiting) {
      spawn_request(sched, control, w);
      // Polling after each spawn queues the requests one by one, which fixes the arrival order
      // checked below.
      sched.poll();
    }
    // With the control enabled, two waiters fill the queue and the third is refused at once.
    // Disabled, the bound doesn't apply, yet the single permit still does, so three requests wait.
    if (enabled) {
      EXPECT_FALSE(waiting[0] || waiting[1]);
      ASSERT_TRUE(waiting[2].has_value());
      ASSERT_FALSE(waiting[2]->ok());
      EXPECT_EQ(waiting[2]->error().message(), "Queue full for tenant t: 2 requests");
      EXPECT_EQ(control->queue_size(), 2u);
    } else {
      EXPECT_FALSE(waiting[0] || waiting[1] || waiting[2]);
      EXPECT_EQ(control->queue_size(), 3u);
    }
    // Permits go to the waiters in arrival order as each one lets go.
    { auto released = std::move(held); }
    sched.poll();
    ASSERT_TRUE(waiting[0] && waiting[0]->ok());
    EXPECT_FALSE(waiting[1]);
    // Destroying the result lets go of its permit, which the next poll hands to the following
    // waiter.
    waiting[0].reset();
    sched.poll();
    ASSERT_TRUE(waiting[1] && waiting[1]->ok());
    waiting[1].reset();
    if (!enabled) {
      sched.poll();
      ASSERT_TRUE(waiting[2] && waiting[2]->ok());
      waiting[2].reset();
    }
    sched.poll();
    EXPECT_EQ(control->queue_size(), 0u);
    // The permit is back exactly once after passing through the waiters; a leak would give 0 and a
    // double release 2.
    EXPECT_EQ(control->available_permits(), 1u);
  }
}

TEST(AdmissionQueue, AbandonedWaiterGivesItsPlaceBack) {
  using namespace common::async;
  SingleThreadScheduler sched;
  auto config = scaled_config();
  config.queue_timeout_ms = 60'000;
  auto control = std::make_shared<TenantConcurrencyControl>("t", config);
  auto held = limits_test::run(sched, control->try_acquire_permit());
  auto give_up = std::make_shared<Notify>();
  bool abandoned = false;
  boost::asio::co_spawn(
      sched.executor(),
      [&]() -> Task<void> {
        // The operator || ends with whichever side finishes first and cancels the other; index 1
        // means that the notification won and the permit request was cancelled while queued.
        auto r = co_await (control->try_acquire_permit() || give_up->notified());
        abandoned = r.index() == 1;
      },
      boost::asio::detached);
  // Both sides have to be waiting before the notification is sent, and the queue size confirms
  // that the request got there.
  sched.poll();
  EXPECT_EQ(control->queue_size(), 1u);
  give_up->notify_waiters();
  sched.poll();
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(control->queue_size(), 0u);
  // The abandoned place took no permit: the next request after the holder gets it at once.
  { auto released = std::move(held); }
  // Had the cancelled request kept a claim on the permit, this one would queue and fail after its
  // time-out.
  auto next = limits_test::run(sched, control->try_acquire_permit());
  EXPECT_TRUE(next.ok());
}

TEST(AdmissionManager, OneControlPerTenant) {
  ConcurrencyManager manager(ConcurrencyConfig{});
  common::log::CaptureGuard capture;
  std::vector<std::shared_ptr<TenantConcurrencyControl>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes its own element, so the vector needs no lock; the elements are read after
    // the joins.
    threads.emplace_back([&, i] { seen[i] = manager.get_tenant_control("tenant"); });
  }
  for (auto& t : threads) t.join();
  // Compares pointers: threads racing to create the control must end up sharing one, or a tenant
  // would get several sets of permits.
  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
  // Tenant names are case-sensitive.
  EXPECT_NE(manager.get_tenant_control("TENANT"), seen[0]);
  EXPECT_TRUE(capture.sink().contains("Created concurrency control for tenant: tenant"));

}

// Each tenant's bucket takes the manager's rate, burst and clock: the burst passes at once, the
// next request is refused with the rate in its text, and a token's worth of time admits one more.
TEST(AdmissionManager, BurstThenRateLimitOnTheManagersClock) {
  auto clock = std::make_shared<ManualClock>();
  ConcurrencyConfig config;
  config.requests_per_second = 4;
  config.burst_size = 3;
  ConcurrencyManager manager(config, clock);
  SingleThreadScheduler sched;
  // Three requests use up the burst and the fourth is refused, since the manual clock earns
  // nothing between them.
  const auto burst = limits_test::admit_until_refused(sched, manager, "burst");
  EXPECT_EQ(burst.admitted, 3);
  EXPECT_EQ(burst.refusal, "Rate limit exceeded for tenant burst: 4 req/s");
  clock->advance(250ms);  // one token at 4 per second
  EXPECT_EQ(limits_test::admit_until_refused(sched, manager, "burst").admitted, 1);
  // Another tenant still has its full burst of 3, so neither the first tenant's requests nor its
  // refusals drew on it.
  EXPECT_EQ(limits_test::admit_until_refused(sched, manager, "other").admitted, 3);
}

}  // namespace
