/*
 * One coroutine sends a value through an unbounded channel, a bounded channel and a oneshot, then
 * reads all three back and sums them. It runs under block_on on a single-threaded scheduler, so
 * the sends come before the reads that need them.
 */
#include <gtest/gtest.h>

#include "common/async/blocking_pool.hpp"
#include "common/async/bounded_channel.hpp"
#include "common/async/channel.hpp"
#include "common/async/clock.hpp"
#include "common/async/mutex.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/rw_lock.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/timer.hpp"

namespace common::async {
namespace {

TEST(AsyncSmoke, ChannelsRoundTrip) {
  SingleThreadScheduler sched;
  auto [tx, rx] = unbounded_channel<int>();
  // With room for 2 items, the one send below has a free slot and needs no receiver running at the
  // same time.
  auto [btx, brx] = bounded_channel<int>(2);
  auto [otx, orx] = oneshot<int>();
  int total = sched.block_on([](UnboundedSender<int> tx, UnboundedReceiver<int> rx, BoundedSender<int> btx,
                                BoundedReceiver<int> brx, OneshotSender<int> otx,
                                OneshotReceiver<int> orx) -> Task<int> {
    tx.send(1);
    // Giving up the sender closes the channel; without it the recv loop would wait for ever after
    // the first value.
    tx.reset();
    co_await btx.send(2);
    otx.send(3);
    int sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    sum += *co_await brx.recv();
    sum += *co_await orx.recv();
    co_return sum;
  }(std::move(tx), std::move(rx), std::move(btx), std::move(brx), std::move(otx), std::move(orx)));
  EXPECT_EQ(total, 6);
}

}  // namespace
}  // namespace common::async
