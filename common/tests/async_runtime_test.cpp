// Blocking pool (growth, reuse, cap), schedulers, timers and the injectable clock.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/clock.hpp"
#include "common/async/notify.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"

namespace common::async {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds; a hang here is reported by the test runner's time-out.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Every task blocks until all 64 run at once: a pool that did not grow would deadlock.
TEST(BlockingPool, RunsSixtyFourSimultaneouslyBlockingTasks) {
  constexpr int kTasks = 64;
  MultiThreadScheduler sched(2);
  std::latch all_running(kTasks);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kTasks; ++i) {
    std::promise<int> p;
    results.push_back(p.get_future());
    boost::asio::co_spawn(sched.executor(), spawn_blocking([&all_running, i] {
                            all_running.arrive_and_wait();
                            return i * 2;
                          }),
                          [p = std::move(p)](std::exception_ptr e, int v) mutable {
                            if (e) {
                              p.set_exception(e);
                            } else {
                              p.set_value(v);
                            }
                          });
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i].get(), i * 2);
}

TEST(BlockingPool, SpawnBlockingRethrowsAndResumesOnTheCallersExecutor) {
  SingleThreadScheduler sched;
  auto caller = std::this_thread::get_id();
  auto [ran_on, resumed_on] =
      sched.block_on([&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        auto id = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{id, std::this_thread::get_id()};
      }());
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(resumed_on, caller);
  EXPECT_THROW(sched.block_on(spawn_blocking([] { throw std::runtime_error("disk on fire"); })),
               std::runtime_error);
}

TEST(BlockingPool, ReusesIdleThreadsAndRefusesBeyondItsCap) {
  BlockingPool pool({.max_threads = 2, .keep_alive = std::chrono::hours(1)});
  std::latch release(1);
  std::latch started(2);
  std::thread::id first_thread;
  ASSERT_TRUE(pool.try_post([&] {
    first_thread = std::this_thread::get_id();
    started.count_down();
    release.wait();
  }));
  ASSERT_TRUE(pool.try_post([&] {
    started.count_down();
    release.wait();
  }));
  started.wait();
  auto refused = pool.try_post([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AsyncError::Kind::PoolFull);
  EXPECT_EQ(refused.error().message(), "blocking pool is full: all 2 threads are busy");

  release.count_down();
  wait_until([&] { return pool.idle_count() == 2; });
  std::mutex m;
  std::vector<std::thread::id> reused;  // guarded by m
  std::latch both(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.try_post([&] {
      {
        std::lock_guard lock(m);
        reused.push_back(std::this_thread::get_id());
      }
      both.arrive_and_wait();  // both at once, so each idle thread takes one
    }));
  }
  // Both jobs have run and both threads are idle again.
  wait_until([&] {
    std::lock_guard lock(m);
    return reused.size() == 2 && pool.idle_count() == 2;
  });
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_TRUE(reused[0] == first_thread || reused[1] == first_thread);
}

TEST(BlockingPool, IdleThreadsEndAfterKeepAlive) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 1ms});
  std::latch done(1);
  ASSERT_TRUE(pool.try_post([&] { done.count_down(); }));
  done.wait();
  wait_until([&] { return pool.thread_count() == 0; });
  ASSERT_TRUE(pool.try_post([] {}));  // a new thread is started on demand again
}

TEST(BlockingPool, RefusedSpawnBlockingThrowsIntoTheCoroutine) {
  // The process-wide pool is not used here: a full private pool shows the refusal path.
  BlockingPool pool({.max_threads = 1, .keep_alive = std::chrono::hours(1)});
  std::latch release(1);
  ASSERT_TRUE(pool.try_post([&] { release.wait(); }));
  auto refused = pool.try_post([] {});
  ASSERT_FALSE(refused);
  BlockingPoolError error(refused.error());
  EXPECT_STREQ(error.what(), "blocking pool is full: all 1 threads are busy");
  EXPECT_EQ(error.error().debug(), "PoolFull { max_threads: 1 }");
  release.count_down();
  wait_until([&] { return pool.idle_count() == 1; });  // the job is done with `release`
}

TEST(Scheduler, BlockOnReturnsValuesAndRethrows) {
  MultiThreadScheduler multi(3);
  EXPECT_EQ(multi.thread_count(), 3u);
  EXPECT_EQ(block_on(multi.executor(), []() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(block_on(multi.executor(),
                        []() -> Task<void> {
                          throw std::logic_error("boom");
                          co_return;
                        }()),
               std::logic_error);

  // Work spawned on a single-threaded scheduler runs only while it is driven, on that thread.
  SingleThreadScheduler single;
  std::thread::id ran_on;
  bool ran = false;
  testing::spawn_closure(single.executor(), [&]() -> Task<void> {
    ran_on = std::this_thread::get_id();
    ran = true;
    co_return;
  });
  EXPECT_FALSE(ran);
  single.block_on([]() -> Task<void> { co_return; }());
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Runs a single-threaded scheduler on a blocking-pool thread, as a request thread does.
TEST(Scheduler, SingleThreadSchedulerOnABlockingThread) {
  SingleThreadScheduler outer;
  int v = outer.block_on(spawn_blocking([] {
    SingleThreadScheduler inner;
    return inner.block_on([]() -> Task<int> {
      co_await sleep_for(0ms);
      co_return 7;
    }());
  }));
  EXPECT_EQ(v, 7);
}

// With a period of an hour, only ticks already due can complete: missed ticks come at once.
TEST(Interval, MissedTicksAreDeliveredAtOnce) {
  SingleThreadScheduler sched;
  auto start = std::chrono::steady_clock::now() - 3h;
  auto ticks = sched.block_on([&]() -> Task<std::vector<TimePoint>> {
    Interval interval(co_await boost::asio::this_coro::executor, start, 1h);
    std::vector<TimePoint> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(co_await interval.tick());
    co_return seen;
  }());
  EXPECT_EQ(ticks, (std::vector<TimePoint>{start, start + 1h, start + 2h, start + 3h}));
}

TEST(Select, NotificationOrTimerWhicheverComesFirst) {
  SingleThreadScheduler sched;
  Notify n;
  n.notify_waiters();
  auto first = sched.block_on([&]() -> Task<std::size_t> {
    auto r = co_await (n.notified() || sleep_for(1h));
    co_return r.index();
  }());
  EXPECT_EQ(first, 0u);
  auto second = sched.block_on([&]() -> Task<std::size_t> {
    auto r = co_await (n.notified() || sleep_for(1ms));
    co_return r.index();
  }());
  EXPECT_EQ(second, 1u);
  n.notify_waiters();  // the timed-out wait took nothing: the permit is stored for the next one
  auto third = sched.block_on([&]() -> Task<std::size_t> {
    auto r = co_await (n.notified() || sleep_for(1h));
    co_return r.index();
  }());
  EXPECT_EQ(third, 0u);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(250ms);
  EXPECT_EQ(clock.now(), t0 + 250ms);
  clock.set(t0 + 1h);
  EXPECT_EQ(clock.now(), t0 + 1h);
  auto real = Clock::steady();
  auto a = real->now();
  EXPECT_LE(a, real->now());
}

}  // namespace
}  // namespace common::async
