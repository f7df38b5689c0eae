// Time-limit termination: limit checks on a manual clock, terminate requests through a fake
// isolate stopper, and the watchdog that stops a script still running at the limit.
#include "runtime/workers/termination.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

using namespace std::chrono_literals;
using common::async::ManualClock;
using runtime::termination::IsolateStopper;
using runtime::termination::TerminationConfig;
using runtime::termination::WorkerTerminationManager;
using runtime::types::RuntimeErrorKind;

class FakeStopper final : public IsolateStopper {
 public:
  void terminate() override {
    std::lock_guard lock(mutex_);
    ++terminations_;
    changed_.notify_all();
  }
  void cancel_pending() override {
    std::lock_guard lock(mutex_);
    ++cancels_;
  }
  // Waits (up to a generous bound) for the first termination.
  bool wait_for_termination() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return terminations_ > 0; });
  }
  int terminations() {
    std::lock_guard lock(mutex_);
    return terminations_;
  }
  int cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int terminations_ = 0;
  int cancels_ = 0;
};

TerminationConfig limits(std::uint64_t wall, std::uint64_t runaway, bool hard = true) {
  TerminationConfig c;
  c.cpu_time_limit_ms = 1;  // shown only, never enforced
  c.wall_time_limit_ms = wall;
  c.runaway_limit_ms = runaway;
  c.hard_termination_enabled = hard;
  return c;
}

TEST(TerminationCheck, LimitsAtTheirBoundaries) {
  struct Case {
    TerminationConfig config;
    std::chrono::milliseconds elapsed;
    const char* warning;  // empty: the check passes
  };
  const Case cases[] = {
      {limits(200, 1000), 200ms, ""},
      {limits(200, 1000), 201ms, "Wall time limit exceeded for tenant t: 201ms > 200ms"},
      {limits(200, 100), 100ms, ""},
      {limits(200, 100), 150ms, "Runaway execution detected for tenant t: 150ms > 100ms"},
      {limits(200, 100), 300ms, "Wall time limit exceeded for tenant t: 300ms > 200ms"},
      {limits(200, 100, false), 10min, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    auto clock = std::make_shared<ManualClock>();
    WorkerTerminationManager guard("t", c.config, clock);
    EXPECT_TRUE(guard.check_should_terminate().ok());  // before any start
    EXPECT_EQ(guard.execution_time_ms(), 0u);
    common::log::CaptureGuard capture;
    guard.start_monitoring();
    EXPECT_TRUE(capture.sink().contains(
        "Started termination monitoring for tenant t - CPU: 1ms, Wall: 200ms"));
    clock->advance(c.elapsed);
    auto r = guard.check_should_terminate();
    EXPECT_EQ(guard.execution_time_ms(), static_cast<std::uint64_t>(c.elapsed.count()));
    if (*c.warning == '\0') {
      EXPECT_TRUE(r.ok());
      EXPECT_FALSE(guard.is_terminated());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), RuntimeErrorKind::Timeout);
    EXPECT_EQ(r.error().to_string(),
              "Worker timeout after " + std::to_string(c.elapsed.count()) + "ms");
    EXPECT_TRUE(capture.sink().contains(c.warning));
    EXPECT_TRUE(guard.is_terminated());
  }
}

TEST(TerminationCheck, TerminateAndTheNextRequestStartsClean) {
  auto clock = std::make_shared<ManualClock>();
  auto stopper = std::make_shared<FakeStopper>();
  WorkerTerminationManager guard("t", limits(1'000'000, 2'000'000), clock);
  guard.attach(stopper);
  guard.start_monitoring();
  common::log::CaptureGuard capture;
  EXPECT_TRUE(guard.terminate_isolate().ok());
  EXPECT_EQ(stopper->terminations(), 1);
  EXPECT_TRUE(guard.is_terminated());
  EXPECT_TRUE(capture.sink().contains("Terminating V8 isolate for tenant: t"));
  EXPECT_TRUE(capture.sink().contains("V8 isolate terminated for tenant: t"));

  // The next request: fresh clock, mark cleared, and a stop nobody consumed is dropped.
  clock->advance(5s);
  const int cancels = stopper->cancels();
  guard.start_monitoring();
  EXPECT_FALSE(guard.is_terminated());
  EXPECT_EQ(guard.execution_time_ms(), 0u);
  EXPECT_EQ(stopper->cancels(), cancels + 1);
}

TEST(TerminationCheck, DisabledHardTerminationNeverTouchesTheIsolate) {
  auto stopper = std::make_shared<FakeStopper>();
  WorkerTerminationManager guard("t", limits(0, 0, false), std::make_shared<ManualClock>());
  guard.attach(stopper);
  guard.start_monitoring();
  common::log::CaptureGuard capture;
  EXPECT_TRUE(guard.terminate_isolate().ok());
  EXPECT_EQ(stopper->terminations(), 0);
  EXPECT_FALSE(guard.is_terminated());
  EXPECT_TRUE(capture.sink().contains("Hard termination disabled for tenant: t"));
}

// A script that never yields is stopped by the watchdog at the lower limit, and the mark is set
// for the isolate owner to report Timeout.
TEST(TerminationWatchdog, StopsARunningScriptAtTheLimit) {
  for (auto config : {limits(20, 60'000), limits(60'000, 20)}) {
    auto stopper = std::make_shared<FakeStopper>();
    WorkerTerminationManager guard("t", config);
    guard.attach(stopper);
    guard.start_monitoring();
    ASSERT_TRUE(stopper->wait_for_termination());
    EXPECT_TRUE(guard.is_terminated());
    auto r = guard.check_should_terminate();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), RuntimeErrorKind::Timeout);
    EXPECT_GT(r.error().timeout_ms(), 20u);
  }
}

// A restart and the guard's end both disarm the watchdog. Each guard here is armed at a short
// limit; a sentinel armed later at the same limit fires after every deadline before it (the
// watchdog fires in deadline order), so by then a stop that was not disarmed has been delivered.
TEST(TerminationWatchdog, RestartAndTheGuardsEndDisarmTheWatchdog) {
  auto fire_all_armed_so_far = [] {
    auto sentinel = std::make_shared<FakeStopper>();
    WorkerTerminationManager guard("sentinel", limits(20, 20));
    guard.attach(sentinel);
    guard.start_monitoring();
    return sentinel->wait_for_termination();
  };
  auto restarted = std::make_shared<FakeStopper>();
  WorkerTerminationManager guard("t", limits(20, 20));
  guard.attach(restarted);
  for (int i = 0; i < 100; ++i) guard.start_monitoring();

  auto dropped = std::make_shared<FakeStopper>();
  {
    WorkerTerminationManager gone("t2", limits(20, 20));
    gone.attach(dropped);
    gone.start_monitoring();
  }
  ASSERT_TRUE(fire_all_armed_so_far());
  EXPECT_EQ(restarted->terminations(), 1);  // the last start only
  EXPECT_TRUE(guard.is_terminated());
  EXPECT_EQ(dropped->terminations(), 0);
}

}  // namespace

namespace {

// The watchdog sleeps until its earliest deadline while guards disarm that very entry and arm new
// ones: the sleeping thread must not read the deadline of an entry removed under it (run under
// the address sanitizer, this caught exactly that).
TEST(TerminationWatchdog, DisarmingTheEntryItSleepsOnIsSafe) {
  auto stopper = std::make_shared<FakeStopper>();
  WorkerTerminationManager first("a", limits(60'000, 60'000));
  WorkerTerminationManager second("b", limits(60'000, 60'000));
  first.attach(stopper);
  second.attach(stopper);
  for (int i = 0; i < 100; ++i) {
    first.start_monitoring();
    // Lets the watchdog take the new entry as the one it sleeps on (the test never depends on
    // this pause to pass; it only gives a fault the chance to show).
    std::this_thread::sleep_for(1ms);
    first.end_monitoring();
    second.start_monitoring();
    second.end_monitoring();
  }
  EXPECT_EQ(stopper->terminations(), 0);
}

}  // namespace
