// Channels: one-shot, unbounded and bounded (ordered waiting sends), across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "common/async/bounded_channel.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/scheduler.hpp"

namespace common::async {
namespace {

// Counts live copies of a value so tests can see when a channel drops one.
// Only owning objects count; a moved-from shell does not.
struct Tracked {
  explicit Tracked(int v, std::shared_ptr<int> live) : value(v), live(std::move(live)) {
    ++*this->live;
  }
  Tracked(Tracked&& o) noexcept : value(o.value), live(std::move(o.live)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (live) --*live;
  }
  int value;
  std::shared_ptr<int> live;
};

TEST(Oneshot, ValueCrossesThreadsAndSenderDropIsClosed) {
  struct Case {
    const char* name;
    bool send;
  };
  for (const Case& c : {Case{"sent", true}, Case{"dropped unsent", false}}) {
    SCOPED_TRACE(c.name);
    SingleThreadScheduler sched;
    auto [tx, rx] = oneshot<std::string>();
    // The receive is parked before the other thread acts; the completion crosses threads.
    std::thread other;
    auto got = sched.block_on([&]() -> Task<std::optional<std::string>> {
      other = std::thread([tx = std::move(tx), send = c.send]() mutable {
        if (send) {
          EXPECT_TRUE(tx.send("hello"));
        }
        // otherwise the sender is destroyed with the lambda, unsent
      });
      co_return co_await rx.recv();
    }());
    other.join();
    if (c.send) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "hello");
    } else {
      EXPECT_FALSE(got.has_value());
    }
    // Used up either way.
    EXPECT_FALSE(sched.block_on(rx.recv()).has_value());
  }
}

TEST(Oneshot, DroppedReceiverDiscardsTheValue) {
  auto live = std::make_shared<int>(0);
  auto [tx, rx] = oneshot<Tracked>();
  EXPECT_FALSE(tx.is_closed());
  std::thread([r = std::move(rx)]() mutable { auto gone = std::move(r); }).join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(Tracked(1, live)));
  EXPECT_EQ(*live, 0);

  // A value already sent is destroyed with the receiver.
  auto [tx2, rx2] = oneshot<Tracked>();
  EXPECT_TRUE(tx2.send(Tracked(2, live)));
  EXPECT_EQ(*live, 1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(*live, 0);
  EXPECT_FALSE(tx2.send(Tracked(3, live)));  // a used sender sends nothing
}

TEST(UnboundedChannel, DrainsEverythingAfterTheLastSenderDrops) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  MultiThreadScheduler sched(2);
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  }
  tx.reset();  // only the producers' copies remain
  auto received = block_on(
      sched.executor(),
      [](UnboundedReceiver<std::pair<int, int>> rx) -> Task<std::vector<std::vector<int>>> {
        std::vector<std::vector<int>> seen(kProducers);
        while (auto v = co_await rx.recv()) seen[v->first].push_back(v->second);
        co_return seen;
      }(std::move(rx)));
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> expected(kPerProducer);
    for (int i = 0; i < kPerProducer; ++i) expected[i] = i;
    EXPECT_EQ(received[p], expected) << "producer " << p;
  }
}

TEST(UnboundedChannel, ValuesQueuedBeforeTheLastDropAreStillDelivered) {
  SingleThreadScheduler sched;
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_TRUE(tx2.send(3));
  tx2.reset();
  std::vector<int> got;
  while (auto v = sched.block_on(rx.recv())) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  auto [tx3, rx3] = unbounded_channel<int>();
  rx3.close();
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(4));
}

// Seventeen writes into a channel of sixteen with no reader: all accepted, the seventeenth waits;
// writes made while one waits line up behind it; a reader on another thread gets all in order.
TEST(BoundedChannel, OrderedWaitingSendsAcrossTwoThreads) {
  MultiThreadScheduler writer(1);
  auto [tx, rx] = bounded_channel<int>(16);
  std::vector<SendStatus> statuses;
  block_on(writer.executor(), [&](BoundedSender<int> tx) -> Task<void> {
    for (int i = 0; i < 17; ++i) {
      int v = i;
      SendStatus s = tx.try_send(std::move(v));
      statuses.push_back(s);
      if (s == SendStatus::Full) {
        EXPECT_TRUE(tx.send_detached(v));
      }
    }
    co_return;
  }(tx));
  EXPECT_EQ(rx.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(statuses[i], SendStatus::Sent) << i;
  EXPECT_EQ(statuses[16], SendStatus::Full);

  // One slot frees up, but the waiting seventeenth takes it: later writes still wait behind.
  SingleThreadScheduler reader;
  EXPECT_EQ(reader.block_on(rx.recv()), std::optional<int>(0));
  int next = 17;
  EXPECT_EQ(tx.try_send(std::move(next)), SendStatus::Full);

  // The writer thread keeps writing (waiting sends, awaited) while this thread drains.
  std::atomic<int> delivered_true{0};
  for (int i = 17; i < 40; ++i) {
    testing::spawn_closure(writer.executor(), [&delivered_true, tx, v = i]() mutable -> Task<void> {
      if (co_await tx.send(v)) ++delivered_true;
    });
  }
  tx.reset();
  std::vector<int> got;
  while (auto v = reader.block_on(rx.recv())) got.push_back(*v);
  // Every send completion was posted to the writer before the end was seen; let them run.
  block_on(writer.executor(), []() -> Task<void> { co_return; }());
  std::vector<int> expected;
  for (int i = 1; i < 40; ++i) expected.push_back(i);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(delivered_true.load(), 23);
}

TEST(BoundedChannel, DroppedReceiverFailsWaitingSendsAndDropsTheirValues) {
  auto live = std::make_shared<int>(0);
  SingleThreadScheduler sched;
  auto [tx, rx] = bounded_channel<Tracked>(1);
  EXPECT_EQ(tx.try_send(Tracked(1, live)), SendStatus::Sent);
  EXPECT_TRUE(tx.send_detached(Tracked(2, live)));
  bool awaited_result = true;
  testing::spawn_closure(sched.executor(), [&, tx]() mutable -> Task<void> {
    awaited_result = co_await tx.send(Tracked(3, live));
  });
  sched.poll();  // the awaited send is now parked
  EXPECT_EQ(*live, 3);
  { auto gone = std::move(rx); }
  sched.poll();
  EXPECT_FALSE(awaited_result);
  EXPECT_EQ(*live, 0);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(Tracked(4, live)), SendStatus::Closed);
  EXPECT_FALSE(tx.send_detached(Tracked(5, live)));
  EXPECT_EQ(*live, 0);
}

TEST(BoundedChannel, ClosedReceiverStillYieldsQueuedValuesThenEnds) {
  SingleThreadScheduler sched;
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_TRUE(tx.send_detached(3));
  rx.close();
  EXPECT_EQ(tx.try_send(4), SendStatus::Closed);
  EXPECT_EQ(sched.block_on(rx.recv()), std::optional<int>(1));
  EXPECT_EQ(sched.block_on(rx.recv()), std::optional<int>(2));
  EXPECT_EQ(sched.block_on(rx.recv()), std::nullopt);  // the waiting third was refused at close
}

TEST(BoundedChannel, CancelledReceiveLosesNothing) {
  SingleThreadScheduler sched;
  auto [tx, rx] = bounded_channel<int>(4);
  auto [stop_tx, stop_rx] = oneshot<int>();
  bool receive_won = true;
  testing::spawn_closure(sched.executor(), [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (rx.recv() || stop_rx.recv());
    receive_won = r.index() == 0;
  });
  sched.poll();
  stop_tx.send(0);
  sched.poll();
  EXPECT_FALSE(receive_won);
  EXPECT_EQ(tx.try_send(7), SendStatus::Sent);
  EXPECT_EQ(sched.block_on(rx.recv()), std::optional<int>(7));
}

}  // namespace
}  // namespace common::async
