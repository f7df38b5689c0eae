// Abortable tasks on a multi-threaded scheduler.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/channel.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/spawn.hpp"
#include "common/async/timer.hpp"

namespace {

using common::async::Task;
using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a lambda's captures die with the lambda object.
Task<void> sleep_long(std::atomic<bool>& started, std::atomic<bool>& passed_the_wait, std::atomic<bool>& cleaned_up) {
  started = true;
  // Its destructor runs when the coroutine frame unwinds, whether the wait ends normally or by an
  // abort, so the flag shows that locals were destroyed. It is built after `started` is set, with
  // no suspension between them.
  struct Cleanup {
    std::atomic<bool>& flag;
    ~Cleanup() { flag = true; }
  } cleanup{cleaned_up};
  // Far longer than the 30 s the tests poll for, so a task that ends promptly can only have been
  // aborted.
  co_await common::async::sleep_for(600s);
  passed_the_wait = true;
}

// The receiver is held by value and lives in the coroutine frame. The loop ends when `recv` gives
// no value, which takes the last sender being dropped.
Task<void> add_up(common::async::UnboundedReceiver<int> r, std::atomic<int>& received) {
  while (auto v = co_await r.recv()) received += *v;
}

Task<void> nested(common::async::UnboundedReceiver<int> r, std::atomic<int>& received) {
  co_await add_up(std::move(r), received);
}

Task<void> count_run(std::atomic<int>& runs) {
  ++runs;
  co_return;
}

TEST(AsyncSpawn, AbortEndsAWaitingTaskAndJoinSeesTheEnd) {
  common::async::MultiThreadScheduler rt(3);
  std::atomic<bool> passed_the_wait{false};
  std::atomic<bool> cleaned_up{false};
  std::atomic<bool> started{false};
  // The task holds references to the three flags, so it must be joined before they go out of
  // scope.
  auto handle = common::async::spawn_abortable(rt.executor(), sleep_long(started, passed_the_wait, cleaned_up));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!started.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  common::async::block_on(rt.executor(), handle.join());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(passed_the_wait);
  EXPECT_TRUE(cleaned_up);
  handle.abort();  // after the end: nothing happens
}

TEST(AsyncSpawn, AnAbortBeforeTheFirstWaitStopsTheTaskAllTheSame) {
  common::async::MultiThreadScheduler rt(3);
  // The abort races the start on the worker threads; repeating it gives both orders a chance to
  // occur.
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> passed_the_wait{false};
    std::atomic<bool> cleaned_up{false};
    std::atomic<bool> started{false};
    auto handle = common::async::spawn_abortable(rt.executor(), sleep_long(started, passed_the_wait, cleaned_up));
    handle.abort();
    common::async::block_on(rt.executor(), handle.join());
    EXPECT_FALSE(passed_the_wait);
    // Aborted before its body ran, the task leaves both flags false; aborted later, both are true.
    // A mismatch would mean a started frame was not unwound.
    EXPECT_EQ(started.load(), cleaned_up.load());
  }
}

TEST(AsyncSpawn, AbortReachesAWaitInsideANestedTaskAndAChannel) {
  common::async::MultiThreadScheduler rt(3);
  auto [tx, rx] = common::async::unbounded_channel<int>();
  std::atomic<int> received{0};
  auto handle = common::async::spawn_abortable(rt.executor(), nested(std::move(rx), received));
  tx.send(2);
  tx.send(3);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (received.load() != 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // 2 + 3 = 5 shows both values were consumed. `tx` is still alive, so the next `recv` cannot end
  // by itself and the join depends on the abort.
  EXPECT_EQ(received.load(), 5);
  handle.abort();
  common::async::block_on(rt.executor(), handle.join());
  EXPECT_TRUE(handle.is_finished());
}

TEST(AsyncSpawn, ATaskThatFinishesIsSeenFinished) {
  common::async::MultiThreadScheduler rt(2);
  std::atomic<int> runs{0};
  auto handle = common::async::spawn_abortable(rt.executor(), count_run(runs));
  common::async::block_on(rt.executor(), handle.join());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(runs.load(), 1);
  // A default-constructed handle has no task and counts as finished.
  EXPECT_TRUE(common::async::TaskHandle().is_finished());
}

}  // namespace
