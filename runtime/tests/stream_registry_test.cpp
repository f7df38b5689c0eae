// StreamRegistry: ids, ordered delivery of waiting chunks across threads, close semantics and a
// receiver that goes away.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host/js_runtime.hpp"
#include "runtime/ops/web_apis/extension.hpp"
#include "runtime/ops/web_apis/stream_registry.hpp"

namespace {

using runtime::ops::web_apis::Chunk;
using runtime::ops::web_apis::StreamHandle;
using runtime::ops::web_apis::StreamRegistry;

Chunk chunk_of(const std::string& s) { return Chunk(s.begin(), s.end()); }
std::string text_of(const Chunk& c) { return std::string(c.begin(), c.end()); }

// Drains a receiver on its own thread (the request thread's role) until the end of the stream.
std::future<std::vector<std::string>> drain_on_thread(StreamHandle& handle) {
  auto receiver = std::make_shared<common::async::BoundedReceiver<Chunk>>(std::move(handle.receiver));
  return std::async(std::launch::async, [receiver] {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        [receiver]() -> common::async::Task<std::vector<std::string>> {
          std::vector<std::string> got;
          while (auto c = co_await receiver->recv()) got.push_back(text_of(*c));
          co_return got;
        },
        boost::asio::use_future);
    io.run();
    return done.get();
  });
}

// The isolate thread's scheduler: runs waiting sends until `until` is ready.
template <class T>
T drive_until(boost::asio::io_context& io, std::future<T>& until) {
  auto guard = boost::asio::make_work_guard(io);
  while (until.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    io.run_for(std::chrono::milliseconds(5));
  }
  return until.get();
}

TEST(StreamRegistry, IdsStartAtZeroAndAreNeverReused) {
  StreamRegistry registry;
  auto a = registry.open();
  auto b = registry.open();
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(b.id, 1u);
  registry.close(0);
  EXPECT_FALSE(registry.is_open(0));
  EXPECT_EQ(registry.open().id, 2u);
}

using runtime::ops::web_apis::WriteStatus;

TEST(StreamRegistry, SeventeenWritesThenADrainOnAnotherThreadArriveInOrder) {
  boost::asio::io_context io;
  StreamRegistry registry;
  auto handle = registry.open();
  std::vector<std::string> expected;
  for (int i = 0; i < 17; ++i) {
    expected.push_back("chunk-" + std::to_string(i));
    EXPECT_EQ(registry.write(0, chunk_of(expected.back()), io.get_executor()),
              i < 16 ? WriteStatus::Queued : WriteStatus::Waiting)
        << i;
  }
  // Sixteen in the channel, the seventeenth waits outside it.
  EXPECT_EQ(handle.receiver.size(), StreamRegistry::k_channel_capacity);
  // A slot frees up while the seventeenth still waits: the next write queues behind it.
  EXPECT_EQ(text_of(*handle.receiver.try_recv()), "chunk-0");
  expected.erase(expected.begin());
  expected.push_back("chunk-17");
  EXPECT_EQ(registry.write(0, chunk_of("chunk-17"), io.get_executor()), WriteStatus::Waiting);
  registry.close(0);

  auto drained = drain_on_thread(handle);
  EXPECT_EQ(drive_until(io, drained), expected);
}

// Waiting writes are bounded per stream; each learns its outcome once, in write order, and a
// stream closed while they wait still delivers them before its end.
TEST(StreamRegistry, WaitingWritesAreBoundedAndLearnTheirOutcomeInOrder) {
  boost::asio::io_context io;
  StreamRegistry registry;
  auto handle = registry.open();
  std::vector<std::string> expected;
  std::vector<std::string> outcomes;
  for (std::size_t i = 0; i < StreamRegistry::k_channel_capacity + StreamRegistry::k_max_waiting;
       ++i) {
    expected.push_back(std::to_string(i));
    auto on_wait = [&outcomes, i]() -> runtime::ops::web_apis::WriteDone {
      return [&outcomes, i](bool ok) { outcomes.push_back(std::to_string(i) + (ok ? "+" : "-")); };
    };
    ASSERT_NE(registry.write(0, chunk_of(expected.back()), io.get_executor(), on_wait),
              WriteStatus::Busy);
  }
  EXPECT_EQ(registry.waiting_writes(), StreamRegistry::k_max_waiting);
  // The bound: one more write fails without queueing anything.
  EXPECT_EQ(registry.write(0, chunk_of("over"), io.get_executor()), WriteStatus::Busy);
  EXPECT_EQ(handle.receiver.size(), StreamRegistry::k_channel_capacity);
  auto closed = handle.closed;
  registry.close(0);
  // The close notification is stored for a waiter that comes later.
  boost::asio::io_context waiter;
  auto notified = boost::asio::co_spawn(waiter, closed->notified(), boost::asio::use_future);
  waiter.run();
  notified.get();

  auto drained = drain_on_thread(handle);
  EXPECT_EQ(drive_until(io, drained), expected);
  std::vector<std::string> expected_outcomes;
  for (std::size_t i = StreamRegistry::k_channel_capacity; i < expected.size(); ++i)
    expected_outcomes.push_back(std::to_string(i) + "+");
  EXPECT_EQ(outcomes, expected_outcomes);
  EXPECT_EQ(registry.waiting_writes(), 0u);
}

TEST(StreamRegistry, WritesToClosedUnknownOrNegativeIdsAreRefused) {
  boost::asio::io_context io;
  StreamRegistry registry;
  auto handle = registry.open();
  EXPECT_EQ(registry.write(0, chunk_of("a"), io.get_executor()), WriteStatus::Queued);
  EXPECT_EQ(registry.write(0, Chunk{}, io.get_executor()), WriteStatus::Queued);  // empty chunk
  registry.close(0);
  registry.close(0);  // a second close does nothing
  EXPECT_EQ(registry.write(0, chunk_of("late"), io.get_executor()), WriteStatus::Refused);
  EXPECT_EQ(registry.write(-1, chunk_of("x"), io.get_executor()), WriteStatus::Refused);
  EXPECT_EQ(registry.write(7, chunk_of("x"), io.get_executor()), WriteStatus::Refused);
  registry.close(-1);

  auto drained = drain_on_thread(handle);
  EXPECT_EQ(drive_until(io, drained), (std::vector<std::string>{"a", ""}));
}

TEST(StreamRegistry, AGoneReceiverEndsEveryWaitingWrite) {
  boost::asio::io_context io;
  StreamRegistry registry;
  auto handle = registry.open();
  std::vector<bool> outcomes;
  auto on_wait = [&outcomes]() -> runtime::ops::web_apis::WriteDone {
    return [&outcomes](bool ok) { outcomes.push_back(ok); };
  };
  for (int i = 0; i < 20; ++i)
    ASSERT_NE(registry.write(0, chunk_of("x"), io.get_executor(), on_wait), WriteStatus::Busy);
  io.poll();  // the drain task starts and waits for room
  EXPECT_TRUE(outcomes.empty());
  { auto dropped = std::move(handle.receiver); }
  io.poll();  // the waiting writes find the receiver gone and end
  EXPECT_EQ(outcomes, std::vector<bool>(4, false));
  EXPECT_EQ(registry.waiting_writes(), 0u);
  EXPECT_EQ(registry.write(0, chunk_of("y"), io.get_executor()), WriteStatus::Refused);
  EXPECT_TRUE(registry.is_open(0));
  registry.close(0);
  EXPECT_EQ(io.poll(), 0u);
}

// The write op from a script: a boolean while the channel has room, then a promise that settles
// in write order as a reader makes room, false once the reader is gone, and an Error instead of
// queueing past the per-stream bound.
TEST(StreamWriteOp, FullChannelAnswersWithPromisesSettledInOrder) {
  runtime::host::RuntimeOptions options;
  options.extensions.push_back(runtime::ops::web_apis::brisendal_web_apis::ext());
  auto created = runtime::host::JsRuntime::create(std::move(options));
  ASSERT_TRUE(created.ok()) << created.error().message;
  auto rt = std::move(created).value();
  auto handle = runtime::ops::web_apis::open_stream_in_state(rt->op_state());
  auto registry = runtime::ops::web_apis::ensure_registry(rt->op_state());
  ASSERT_TRUE(rt->execute_script("w.js", R"(
    const write = Brisendal.core.ops.op_stream_write;
    globalThis.kinds = [];
    globalThis.settled = [];
    for (let i = 0; i < 18; i++) {
      const r = write(0, new Uint8Array([i]));
      kinds.push(typeof r === "boolean" ? String(r) : "promise");
      if (typeof r !== "boolean") r.then((ok) => settled.push(i + ":" + ok));
    }
    globalThis.busy = "none";
    try {
      for (let i = 0; i < 20; i++) write(0, new Uint8Array([99]));
    } catch (e) {
      busy = e.constructor.name + ": " + e.message;
    }
  )").ok());
  auto text = [&](const char* expr) {
    auto r = rt->execute_script_string("q.js", expr);
    return r.ok() ? r.value() : "error: " + r.error().message;
  };
  EXPECT_EQ(text("kinds.join(',')"),
            "true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,"
            "promise,promise");
  EXPECT_EQ(text("busy"), "Error: stream write: too many writes waiting for the reader");
  EXPECT_EQ(registry->waiting_writes(), StreamRegistry::k_max_waiting);
  // Pending writes keep the loop busy until a reader makes room: take three chunks here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handle.receiver.try_recv()->at(0), i);
  ASSERT_TRUE(rt->poll_event_loop().ok());
  ASSERT_TRUE(rt->poll_event_loop().ok());
  EXPECT_EQ(text("settled.join(',')"), "16:true,17:true");
  { auto gone = std::move(handle.receiver); }
  auto loop = rt->run_event_loop();
  ASSERT_TRUE(loop.ok()) << loop.error().message;
  EXPECT_EQ(registry->waiting_writes(), 0u);
  EXPECT_EQ(text("String(write(0, new Uint8Array(1)))"), "false");
}

}  // namespace
