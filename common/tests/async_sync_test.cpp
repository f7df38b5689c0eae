// Notify, fair semaphore (time-outs that conserve permits), async mutex and reader-writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "common/async/mutex.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/rw_lock.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/timer.hpp"

namespace common::async {
namespace {

using namespace std::chrono_literals;

// True when a fresh notified() completes with only ready work run (a stored permit).
bool permit_is_stored(Notify& n) {
  SingleThreadScheduler sched;
  bool done = false;
  testing::spawn_closure(sched.executor(), [&]() -> Task<void> {
    co_await n.notified();
    done = true;
  });
  sched.poll();
  bool stored = done;
  if (!stored) {
    n.notify_one();  // release the parked waiter so nothing outlives the scheduler
    sched.poll();
  }
  return stored;
}

TEST(Notify, WakesAllWaitersThenStoresOnePermit) {
  Notify n;
  SingleThreadScheduler sched;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    testing::spawn_closure(sched.executor(), [&]() -> Task<void> {
      co_await n.notified();
      ++woken;
    });
  }
  sched.poll();
  EXPECT_EQ(woken, 0);
  n.notify_waiters();
  sched.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(permit_is_stored(n));
  EXPECT_FALSE(permit_is_stored(n));  // one permit, used up by the first wait
  n.notify_waiters();
  n.notify_waiters();
  EXPECT_TRUE(permit_is_stored(n));  // permits do not pile up
  EXPECT_FALSE(permit_is_stored(n));
}

TEST(Notify, PermitSurvivesACancelledSelectWaiter) {
  Notify n;
  Notify other;
  SingleThreadScheduler sched;
  int winner = -1;
  testing::spawn_closure(sched.executor(), [&]() -> Task<void> {
    auto r = co_await (n.notified() || other.notified());
    winner = static_cast<int>(r.index());
  });
  sched.poll();
  other.notify_waiters();  // the select ends on `other`; its wait on `n` is cancelled
  sched.poll();
  EXPECT_EQ(winner, 1);
  n.notify_waiters();  // nobody waits on `n` any more: the permit must be stored, not eaten
  EXPECT_TRUE(permit_is_stored(n));
}

// A notification racing a select's timer from another thread. When the timer wins, the wait on
// the notification was cancelled, possibly after it had taken the permit: the permit must be
// stored again for the next wait.
Task<std::size_t> notified_or_timer(Notify& n, std::chrono::microseconds timeout) {
  auto r = co_await (n.notified() || sleep_for(timeout));
  co_return r.index();
}

TEST(Notify, PermitSurvivesARacingTimerSelect) {
  MultiThreadScheduler sched(1);  // a select must not run on two threads at once
  for (int i = 0; i < 2000; ++i) {
    Notify n;
    if (i % 3 == 0) n.notify_waiters();  // sometimes the permit is there before the wait starts
    std::promise<std::size_t> winner;
    boost::asio::co_spawn(sched.executor(), notified_or_timer(n, std::chrono::microseconds(i % 50)),
                          [&](std::exception_ptr e, std::size_t index) {
                            EXPECT_FALSE(e);
                            winner.set_value(index);
                          });
    for (int spin = 0; spin < (i * 37) % 2000; ++spin)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    n.notify_waiters();
    if (winner.get_future().get() == 1) {
      EXPECT_TRUE(permit_is_stored(n)) << "iteration " << i;
    }
  }
}

TEST(Notify, NotifyOneWakesInArrivalOrderOrStoresAPermit) {
  Notify n;
  SingleThreadScheduler sched;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    testing::spawn_closure(sched.executor(), [&, i]() -> Task<void> {
      co_await n.notified();
      order.push_back(i);
    });
  }
  sched.poll();
  n.notify_one();
  sched.poll();
  n.notify_one();
  sched.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  n.notify_one();
  sched.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(permit_is_stored(n));
  n.notify_one();
  EXPECT_TRUE(permit_is_stored(n));
}

TEST(Semaphore, FairOrderTryAcquireAndClose) {
  Semaphore sem(2);
  SingleThreadScheduler sched;
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  std::vector<int> order;
  std::vector<SemaphorePermit> held;
  auto waiter = [&](int id, std::size_t n) -> Task<void> {
    auto p = co_await sem.acquire(n);
    if (!p) {
      order.push_back(-id);
      co_return;
    }
    order.push_back(id);
    held.push_back(std::move(*p));
  };
  boost::asio::co_spawn(sched.executor(), waiter(1, 2), boost::asio::detached);
  boost::asio::co_spawn(sched.executor(), waiter(2, 1), boost::asio::detached);
  sched.poll();
  two->release();
  // A free permit does not let anyone jump the queue.
  EXPECT_FALSE(sem.try_acquire(1));
  sched.poll();
  EXPECT_EQ(order, (std::vector<int>{1}));
  held.clear();  // waiter 2 gets one of the two returned permits
  sched.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sem.available_permits(), 1u);
  boost::asio::co_spawn(sched.executor(), waiter(3, 2), boost::asio::detached);
  sched.poll();
  sem.close();
  sched.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, -3}));
  auto late = sched.block_on(sem.acquire());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "closed");
}

Task<bool> acquire_within(Semaphore& sem, std::chrono::microseconds timeout) {
  auto r = co_await sem.acquire_for(timeout);
  if (!r) {
    EXPECT_EQ(r.error(), AsyncError::timed_out());
  }
  co_return r.ok();  // a won permit is given back here
}

Task<bool> acquire_patiently(Semaphore& sem) {
  auto r = co_await sem.acquire();
  co_return r.ok();
}

// Each round: one permit is held; a waiter with a tiny time-out and a second, patient waiter
// queue for it on a two-thread scheduler while this thread releases it. Whoever wins, the patient
// waiter must get the permit in the end and exactly one permit must be free afterwards.
TEST(Semaphore, TimeoutReleaseRaceConservesPermits) {
  MultiThreadScheduler sched(2);
  Semaphore sem(1);
  int timed_out = 0;
  int acquired = 0;
  for (int i = 0; i < 10000; ++i) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held) << "iteration " << i;
    std::promise<bool> impatient;
    std::promise<bool> patient;
    boost::asio::co_spawn(sched.executor(), acquire_within(sem, std::chrono::microseconds(i % 20)),
                          [&](std::exception_ptr e, bool ok) {
                            EXPECT_FALSE(e);
                            impatient.set_value(ok);
                          });
    boost::asio::co_spawn(sched.executor(), acquire_patiently(sem),
                          [&](std::exception_ptr e, bool ok) {
                            EXPECT_FALSE(e);
                            patient.set_value(ok);
                          });
    for (int spin = 0; spin < (i * 13) % 400; ++spin)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    held->release();
    (impatient.get_future().get() ? acquired : timed_out)++;
    EXPECT_TRUE(patient.get_future().get()) << "iteration " << i;
    ASSERT_EQ(sem.available_permits(), 1u) << "iteration " << i;
  }
  // Both outcomes normally occur, but neither is guaranteed; they are reported, not asserted.
  std::printf("acquired %d, timed out %d\n", acquired, timed_out);
}

TEST(Semaphore, PermitOutlivesTheSemaphore) {
  std::optional<SemaphorePermit> permit;
  {
    Semaphore sem(1);
    permit = sem.try_acquire();
    ASSERT_TRUE(permit);
  }
  EXPECT_EQ(permit->count(), 1u);
  permit.reset();  // gives back into the shared state without touching the gone semaphore
}

TEST(Mutex, ExcludesAcrossThreadsAndGrantsInOrder) {
  Mutex m;
  {
    MultiThreadScheduler sched(4);
    long counter = 0;  // guarded by m
    std::vector<std::future<void>> done;
    for (int t = 0; t < 8; ++t) {
      done.push_back(std::async(std::launch::async, [&] {
        block_on(sched.executor(), [&]() -> Task<void> {
          for (int i = 0; i < 500; ++i) {
            auto guard = co_await m.lock();
            long seen = counter;
            if (i % 50 == 0) co_await sleep_for(0ms);  // hold the lock across a suspension
            counter = seen + 1;
          }
        }());
      }));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(counter, 8 * 500);
  }

  SingleThreadScheduler sched;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    testing::spawn_closure(sched.executor(), [&, i]() -> Task<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    });
  }
  sched.poll();
  first->unlock();
  sched.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(RwLock, ReadersShareWritersExcludeAndAWaitingWriterHoldsBackReaders) {
  RwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());

  SingleThreadScheduler sched;
  std::vector<const char*> order;
  testing::spawn_closure(sched.executor(), [&]() -> Task<void> {
    auto w = co_await lock.write();
    order.push_back("writer");
  });
  sched.poll();
  EXPECT_FALSE(lock.try_read());  // a writer waits: new readers queue behind it
  testing::spawn_closure(sched.executor(), [&]() -> Task<void> {
    auto r = co_await lock.read();
    order.push_back("reader");
  });
  sched.poll();
  r1.reset();
  sched.poll();
  EXPECT_TRUE(order.empty());
  r2.reset();
  sched.poll();
  EXPECT_EQ(order, (std::vector<const char*>{"writer", "reader"}));

  // Under threads: writers see no readers and no other writer.
  MultiThreadScheduler pool(4);
  std::vector<int> data(64, 0);  // guarded by lock
  std::vector<std::future<void>> done;
  for (int t = 0; t < 6; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      block_on(pool.executor(), [&]() -> Task<void> {
        for (int i = 0; i < 300; ++i) {
          if ((i + t) % 3 == 0) {
            auto w = co_await lock.write();
            for (auto& d : data) ++d;
          } else {
            auto r = co_await lock.read();
            int first = data.front();
            for (int d : data) EXPECT_EQ(d, first);
          }
        }
      }());
    }));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(data.front(), data.back());
}

}  // namespace
}  // namespace common::async
