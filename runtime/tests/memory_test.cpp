// Memory accounting: limit and pressure checks at their boundaries, the sticky OOM flag, and the
// monitor task with a fake heap figure.
#include "runtime/workers/memory.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "common/log.hpp"

namespace {

using namespace std::chrono_literals;
using common::async::SingleThreadScheduler;
using common::async::Task;
using runtime::memory::MemoryConfig;
using runtime::memory::MemoryError;
using runtime::memory::MemoryManager;
using runtime::memory::WorkerMemoryManager;

// Drives MemoryManager directly and WorkerMemoryManager through its monitor task, with heap
// figures supplied by the tests instead of an isolate. The boundary tests write a usage figure
// into the counters and call the check. The monitor tests hand the guard a lambda that the ticks
// read, then pump the scheduler with run_until until the wanted state is reached. Log text is
// observed through a CaptureGuard, which has to exist before the code that logs. A started guard
// is ended by stop_monitoring or by its destructor, and both endings are tested.
MemoryConfig config_mb(std::uint32_t mb, std::uint8_t percent = 80, bool enabled = true) {
  MemoryConfig c;
  c.limit_mb = mb;
  c.pressure_threshold_percent = percent;
  c.monitoring_enabled = enabled;
  return c;
}

// Runs the scheduler until `done()` holds (the monitor's ticks are real timer events).
void run_until(SingleThreadScheduler& sched, const std::function<bool()>& done) {
  sched.block_on([&]() -> Task<void> {
    // Gives up after 10000 sleeps of 1 ms, so a monitor that stops ticking cannot hang the test.
    // Giving up reports nothing, so callers have to check the condition themselves afterwards.
    for (int i = 0; i < 10000 && !done(); ++i) co_await common::async::sleep_for(1ms);
  }());
}

TEST(MemoryCheck, LimitAndPressureBoundaries) {
  constexpr std::uint64_t limit = 1ull << 20;  // 1 MiB
  constexpr std::uint64_t threshold = 838860;  // 80 % of 1 MiB, truncated
  struct Case {
    MemoryConfig config;
    std::uint64_t usage;
    bool fails;
    bool warns;
  };
  // A limit failure takes the place of the pressure warning: 1048576 bytes only warns, 1048577
  // fails without warning. At 100 percent the threshold equals the limit, so 1048576 exceeds
  // neither. At 0 percent the threshold is 0 and a single byte warns.
  const Case cases[] = {
      {config_mb(1), threshold, false, false},
      {config_mb(1), threshold + 1, false, true},
      {config_mb(1), limit, false, true},
      {config_mb(1, 100), limit, false, false},  // equality passes both tests
      {config_mb(1), limit + 1, true, false},
      {config_mb(1, 80, false), limit + 1, false, false},  // monitoring disabled
      {config_mb(1, 0), 1, false, true},
  };
  for (const auto& c : cases) {
    // The percentage is a uint8_t, which a stream would print as a character, hence the int
    // conversion.
    SCOPED_TRACE(testing::Message() << c.usage << " " << int(c.config.pressure_threshold_percent));
    MemoryManager manager("t", c.config);
    manager.counters()->current_usage = c.usage;
    // A new capture for each row keeps a warning logged by an earlier row from satisfying
    // contains() here.
    common::log::CaptureGuard capture;
    auto r = manager.check_memory_limit();
    EXPECT_EQ(!r.ok(), c.fails);
    EXPECT_EQ(manager.counters()->oom_triggered.load(), c.fails);
    EXPECT_EQ(capture.sink().contains("Memory pressure for tenant t: "), c.warns);
    if (c.fails) {
      EXPECT_EQ(r.error().message(),
                "Memory limit exceeded for tenant t: 1048577 bytes > 1048576 bytes");
      EXPECT_EQ(r.error().to_runtime_error().to_string(),
                "Resource limit exceeded: Memory limit exceeded for tenant t: 1048577 bytes > "
                "1048576 bytes");
    }
  }
  MemoryManager pressure("t", config_mb(1));
  pressure.counters()->current_usage = threshold + 1;
  common::log::CaptureGuard capture;
  (void)pressure.check_memory_limit();
  EXPECT_TRUE(capture.sink().contains(
      "Memory pressure for tenant t: 838861 bytes > 838860 bytes (80% threshold)"));
}

TEST(MemoryCheck, ErrorTexts) {
  EXPECT_EQ(MemoryError::out_of_memory("t").message(), "Out of memory for tenant t");
  EXPECT_EQ(MemoryError::monitoring_failed("t", "boom").message(),
            "Memory monitoring failed for tenant t: boom");
  EXPECT_EQ(MemoryError::limit_exceeded("t", 1024, 0).debug(),
            "LimitExceeded { tenant_id: \"t\", current: 1024, limit: 0 }");
}

TEST(MemoryMonitor, FirstTickOverAZeroLimitSetsTheStickyFlag) {
  SingleThreadScheduler sched;
  common::log::CaptureGuard capture;
  // A limit of 0 MB is a real limit of 0 bytes, not a sign for unlimited, so a reading of 1024
  // exceeds it.
  WorkerMemoryManager guard("t", config_mb(0), [] { return std::uint64_t{1024}; });
  EXPECT_TRUE(guard.check_memory_limit().ok());  // nothing measured yet
  guard.start_monitoring(sched.executor(), 1ms);
  run_until(sched, [&] { return guard.is_oom_triggered(); });
  ASSERT_TRUE(guard.is_oom_triggered());
  for (int i = 0; i < 2; ++i) {  // it stays failed
    auto r = guard.check_memory_limit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Memory limit exceeded for tenant t: 1024 bytes > 0 bytes");
  }
  EXPECT_TRUE(capture.sink().contains("Starting memory monitoring for tenant t - limit: 0 MB"));
  sched.block_on(guard.stop_monitoring());  // the monitor has already ended: not an error
  EXPECT_FALSE(capture.sink().contains("panicked"));
}

TEST(MemoryMonitor, TicksMeasureUntilShutdown) {
  SingleThreadScheduler sched;
  common::log::CaptureGuard capture;
  // Readings climb past the pressure threshold of a 1 MiB limit, never past the limit.
  auto readings = std::make_shared<std::deque<std::uint64_t>>(
      std::deque<std::uint64_t>{1000, 900000, 500000});
  int reads = 0;
  WorkerMemoryManager guard("t", config_mb(1), [&, readings] {
    ++reads;
    auto v = readings->front();
    // The last reading stays in the queue, so front() remains valid however many ticks follow, and
    // later ticks keep measuring 500000.
    if (readings->size() > 1) readings->pop_front();
    return v;
  });
  guard.start_monitoring(sched.executor(), 1ms);
  guard.start_monitoring(sched.executor(), 1ms);  // a second start starts no second task
  run_until(sched, [&] { return reads >= 3; });
  // Current usage follows the latest reading down to 500000 while the peak keeps 900000. That peak
  // is 85.8 percent of 1048576, which the log line truncates to 85.
  EXPECT_EQ(guard.manager().counters()->current_usage.load(), 500000u);
  EXPECT_EQ(guard.manager().counters()->peak_usage.load(), 900000u);
  EXPECT_TRUE(capture.sink().contains("Memory pressure for tenant t: 900000 bytes (85%)"));
  EXPECT_FALSE(guard.is_oom_triggered());
  sched.block_on(guard.stop_monitoring());
  EXPECT_TRUE(capture.sink().contains("Memory monitor for tenant t received shutdown signal."));
  EXPECT_TRUE(capture.sink().contains("Memory monitoring stopped for tenant: t"));
  const auto starts = capture.sink().messages();
  EXPECT_EQ(std::count_if(starts.begin(), starts.end(),
                          [](const std::string& m) {
                            return m.find("Starting memory monitoring") != std::string::npos;
                          }),
            1);
}

TEST(MemoryMonitor, DisabledMonitorEndsAndDropStillWarns) {
  SingleThreadScheduler sched;
  common::log::CaptureGuard capture;
  {
    // The source would report 1 TiB against a limit of 0 bytes, so a measurement that was acted on
    // would set the OOM flag.
    WorkerMemoryManager guard("t", config_mb(0, 80, false), [] { return std::uint64_t{1} << 40; });
    guard.start_monitoring(sched.executor(), 1ms);
    // One poll lets the spawned task run far enough to log that monitoring is off; no timer has to
    // pass.
    sched.poll();
    EXPECT_TRUE(capture.sink().contains("Memory monitoring disabled for tenant: t"));
    EXPECT_TRUE(guard.check_memory_limit().ok());
    EXPECT_FALSE(guard.is_oom_triggered());
  }
  EXPECT_TRUE(capture.sink().contains(
      "WorkerMemoryManager for tenant t dropped without calling stop_monitoring(). This can lead "
      "to resource leaks or panics."));
}

TEST(MemoryMonitor, DroppedGuardAbortsItsMonitorSilently) {
  SingleThreadScheduler sched;
  common::log::CaptureGuard capture;
  // Declared outside the block because the source lambda holds it by reference and the count is
  // still compared after the guard is gone.
  int reads = 0;
  {
    WorkerMemoryManager guard("t", config_mb(1), [&] {
      ++reads;
      return std::uint64_t{1};
    });
    guard.start_monitoring(sched.executor(), 1ms);
    run_until(sched, [&] { return reads >= 1; });
  }
  const int reads_at_drop = reads;
  // The aborted task winds down: the scheduler runs out of work (a monitor still ticking would
  // keep it busy and read the source again).
  auto& context = sched.context();
  // The earlier block_on may leave the context stopped, and a stopped asio context runs nothing
  // until it is restarted. Without this the loop could end at once and prove nothing.
  context.restart();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Ends when the context has no work left, when the source is read again, or at the deadline. The
  // checks below tell these endings apart.
  while (!context.stopped() && reads == reads_at_drop &&
         std::chrono::steady_clock::now() < deadline)
    context.run_one_for(100ms);
  EXPECT_TRUE(context.stopped());
  EXPECT_EQ(reads, reads_at_drop);  // the source is never read after the drop
  EXPECT_FALSE(capture.sink().contains("received shutdown signal"));
  EXPECT_TRUE(capture.sink().contains("dropped without calling stop_monitoring()"));
}

TEST(MemoryMonitor, IsolateHeapLimit) {
  struct Case {
    MemoryConfig config;
    std::size_t bytes;
  };
  // 128 MB becomes 134217728 bytes, a limit of 0 MB is raised to a 16 MiB floor, and a disabled
  // configuration yields 0.
  const Case cases[] = {
      {config_mb(128), std::size_t{128} << 20},
      {config_mb(0), std::size_t{16} << 20},  // V8 needs a few MiB to start a context
      {config_mb(128, 80, false), 0},         // unchecked: V8's own default limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::memory::isolate_heap_limit_bytes(c.config), c.bytes);
  }
}

}  // namespace
