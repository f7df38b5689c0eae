// Tenant workers, the executor request path and the facade, end to end on real isolates.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/async/scheduler.hpp"
#include "runtime/code_runtime.hpp"
#include "runtime/executor.hpp"
#include "runtime/snapshot.hpp"
#include "runtime/worker.hpp"

namespace {

using common::async::Task;
using runtime::CodeRuntime;
using runtime::RuntimeConfig;
using runtime::types::HttpRequest;
using runtime::types::RuntimeError;
using runtime::types::StreamingHttpResponse;
using runtime::worker::TenantWorker;

class TempBundle {
 public:
  explicit TempBundle(const std::string& code) {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("executor_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    write(code);
  }
  ~TempBundle() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& code) const { std::ofstream(path(), std::ios::binary) << code; }
  std::string path() const { return (dir_ / "server.js").string(); }

 private:
  std::filesystem::path dir_;
};

HttpRequest get() { return HttpRequest{"GET", "http://127.0.0.1:3000/x", {}, std::nullopt, std::nullopt}; }

Task<std::string> read_body(StreamingHttpResponse& resp) {
  std::string body;
  while (auto chunk = co_await resp.body.recv()) body.append(chunk->begin(), chunk->end());
  co_return body;
}

runtime::tenant_policy::TenantPolicy policy(const std::string& tenant) {
  runtime::tenant_policy::TenantPolicy p;
  p.tenant_id = tenant;
  return p;
}

constexpr const char* k_hello =
    "function handleRequest(req) {\n"
    "  return new Response('hello ' + req.method, {status: 200});\n"
    "}\n";

constexpr const char* k_three_chunks =
    "async function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
    "  return new Response(new ReadableStream({async start(c) {\n"
    "    c.enqueue(enc.encode('one,')); await sleep(10);\n"
    "    c.enqueue(enc.encode('two,')); await sleep(10);\n"
    "    c.enqueue(enc.encode('three')); c.close();\n"
    "  }}));\n"
    "}\n";

// One chunk, then a stream that is never closed and nothing left pending: drive steps are quick.
constexpr const char* k_open_forever =
    "function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({start(c) { c.enqueue(enc.encode('first')); }}));\n"
    "}\n";

// One chunk, then a timer far longer than the test: a drive step waits inside the isolate.
constexpr const char* k_first_then_long_timer =
    "async function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({async start(c) {\n"
    "    c.enqueue(enc.encode('first'));\n"
    "    await new Promise((r) => setTimeout(r, 60000));\n"
    "    c.close();\n"
    "  }}));\n"
    "}\n";

// What the HTTP side saw of a body: its bytes and, when it was cut short, the error.
struct BodySeen {
  std::string bytes;
  std::string error;
};

Task<BodySeen> read_to_end(runtime::types::BodyReceiver& body) {
  BodySeen seen;
  while (auto chunk = co_await body.recv()) seen.bytes.append(chunk->begin(), chunk->end());
  if (const RuntimeError* e = body.error()) seen.error = e->to_string();
  co_return seen;
}

TEST(TenantWorker, LoadsABundleAndAnswersAStreamedRequest) {
  TempBundle bundle(k_hello);
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    auto created = co_await TenantWorker::new_with_policy("w1", policy("w1"));
    EXPECT_TRUE(created.ok());
    if (!created.ok()) co_return;
    auto worker = std::move(created).value();
    EXPECT_FALSE(worker->bundle_path().has_value());

    auto missing = co_await worker->load_bundle(bundle.path() + ".missing");
    EXPECT_FALSE(missing.ok());
    if (!missing.ok()) {
      EXPECT_EQ(missing.error().kind(), runtime::types::RuntimeErrorKind::BundleLoading);
      }

    auto loaded = co_await worker->load_bundle(bundle.path());
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().to_string());
    EXPECT_EQ(worker->bundle_path(), bundle.path());

    auto resp = co_await worker->execute_request_streaming(get());
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().to_string());
    if (!resp.ok()) co_return;
    EXPECT_EQ(resp.value().status, 200);
    EXPECT_EQ(worker->request_count(), 1u);
    std::string body;
    for (;;) {
      while (auto c = resp.value().body.try_recv()) body.append(c->begin(), c->end());
      auto drive = co_await worker->drive_once();
      EXPECT_TRUE(drive.ok());
      if (auto c = resp.value().body.try_recv()) {
        body.append(c->begin(), c->end());
        continue;
      }
      auto last = co_await resp.value().body.recv();
      if (!last) break;
      body.append(last->begin(), last->end());
    }
    EXPECT_EQ(body, "hello GET");
    EXPECT_EQ(worker->request_count(), 1u);

    // A queued drive still runs after the handle is dropped; the thread then ends.
    worker->send(runtime::worker::DriveOnce{});
    worker.reset();
  }());
}

TEST(CodeRuntime, ThreeTimedChunksAreDeliveredAndTheDriveLoopEndsOnClose) {
  TempBundle bundle(k_three_chunks);
  auto rt = CodeRuntime::create(RuntimeConfig{});
  ASSERT_TRUE(rt.ok());
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto resp = co_await rt.value()->execute_streaming("t1", bundle.path(), get());
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().to_string());
    if (!resp.ok()) co_return;
    EXPECT_EQ(resp.value().status, 200);
    auto closed = resp.value().closed;
    auto drive = [&]() -> Task<bool> {
      co_await rt.value()->drive_streaming_until("t1", bundle.path(), closed);
      co_return true;
    };
    auto both = co_await (read_body(resp.value()) && drive());
    EXPECT_EQ(std::get<0>(both), "one,two,three");
    EXPECT_TRUE(std::get<1>(both));
  }());
}

TEST(RuntimeExecutor, ChangedBundleReplacesTheWorker) {
  TempBundle bundle(k_hello);
  runtime::executor::RuntimeExecutor ex(RuntimeConfig{}, nullptr);
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    auto a = co_await ex.get_or_create_worker("t1", bundle.path());
    auto b = co_await ex.get_or_create_worker("t1", bundle.path());
    EXPECT_TRUE(a.ok() && b.ok());
    if (!a.ok() || !b.ok()) co_return;
    EXPECT_EQ(a.value(), b.value());
    bundle.write(std::string(k_hello) + "// v2\n");
    auto c = co_await ex.get_or_create_worker("t1", bundle.path());
    EXPECT_TRUE(c.ok());
    if (c.ok()) { EXPECT_NE(c.value(), a.value()); }
    EXPECT_EQ(ex.worker_cache().size(), 1u);
    // A now-invalid bundle: the old worker is removed and nothing is cached for the tenant.
    bundle.write("function nothing() {}\n");
    auto d = co_await ex.get_or_create_worker("t1", bundle.path());
    EXPECT_FALSE(d.ok());
    if (!d.ok()) { EXPECT_EQ(d.error().to_string(), "Invalid bundle format: missing handleRequest export"); }
    EXPECT_EQ(ex.worker_cache().get_by_tenant("t1"), nullptr);
  }());
}

TEST(RuntimeExecutor, CapRefusalAndFailedCreationReleaseThePermitAndTheGuard) {
  TempBundle good(k_hello);
  TempBundle bad("function nothing() {}\n");
  runtime::executor::RuntimeExecutor ex(RuntimeConfig{}, nullptr);
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    {
      // Ten executions in progress: the eleventh is refused with the cap text.
      std::vector<runtime::resources::RequestGuard> held;
      for (int i = 0; i < 10; ++i) {
        auto g = ex.resource_monitor().start_request();
        EXPECT_TRUE(g.ok());
        if (g.ok()) held.push_back(std::move(g).value());
      }
      auto refused = co_await ex.execute_streaming("t1", good.path(), get());
      EXPECT_FALSE(refused.ok());
      if (!refused.ok()) {
        EXPECT_EQ(refused.error().to_string(),
                  "Resource limit exceeded: Maximum concurrent requests (10) exceeded");
        }
    }
    auto failed = co_await ex.execute_streaming("t1", bad.path(), get());
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(ex.resource_monitor().active_requests(), 0u);
    // The tenant's single permit came back both times: this one is admitted at once.
    auto ok = co_await ex.execute_streaming("t1", good.path(), get());
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error().to_string());
    EXPECT_EQ(ex.resource_monitor().active_requests(), 0u);
    if (ok.ok()) {
      auto drive = co_await ex.drive_streaming_until("t1", good.path(), ok.value().closed);
      EXPECT_TRUE(drive.ok());
    }
  }());
}

// The drive loop's ends other than the script closing its stream: the worker's thread ends
// mid-stream, the wall-time limit passes while a step waits inside the isolate, the reader goes
// away. The first two end the body with an error the reader sees and take the worker out of the
// cache; a departed reader just stops the loop.
TEST(RuntimeExecutor, DriveLoopEndsWhenTheBodyCannotFinish) {
  enum class End { WorkerKilled, WallTime, ReaderGone };
  struct Case {
    const char* name;
    const char* bundle;
    End end;
    std::uint64_t cpu_time_limit_ms;  // the drive loop's wall-time limit is this plus 5000 ms
    std::string drive;                // the drive loop's result (prefix)
    BodySeen body;                    // what the reader saw
  };
  const std::vector<Case> cases = {
      {"worker killed", k_open_forever, End::WorkerKilled, 60'000, "Worker communication error: ",
       {"first", "Worker communication error: Worker thread disconnected"}},
      {"wall time", k_first_then_long_timer, End::WallTime, 0, "Worker timeout after 5000ms",
       {"first", "Worker timeout after 5000ms"}},
      {"reader gone", k_open_forever, End::ReaderGone, 60'000, "ok", {"first", ""}},
  };
  for (const auto& c : cases) {
    TempBundle bundle(c.bundle);
    RuntimeConfig config;
    config.cpu_time_limit_ms = c.cpu_time_limit_ms;
    runtime::executor::RuntimeExecutor ex(config, nullptr);
    common::async::SingleThreadScheduler io;
    io.block_on([&]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto resp = co_await ex.execute_streaming("t1", bundle.path(), get());
      EXPECT_TRUE(resp.ok()) << c.name;
      if (!resp.ok()) co_return;
      auto closed = resp.value().closed;
      auto body = std::move(resp.value().body);
      auto reader = [&]() -> Task<BodySeen> {
        BodySeen seen;
        auto first = co_await body.recv();
        if (first) seen.bytes.assign(first->begin(), first->end());
        if (c.end == End::ReaderGone) {
          runtime::types::BodyReceiver gone = std::move(body);  // dropped: the client left
          co_return seen;
        }
        if (c.end == End::WorkerKilled) {
          auto worker = ex.worker_cache().get_by_tenant("t1");
          EXPECT_NE(worker, nullptr);
          if (worker) worker->worker->send(runtime::worker::Shutdown{});
        }
        auto rest = co_await read_to_end(body);
        seen.bytes += rest.bytes;
        seen.error = rest.error;
        co_return seen;
      };
      auto drive = [&]() -> Task<std::string> {
        auto r = co_await ex.drive_streaming_until("t1", bundle.path(), closed);
        co_return r.ok() ? std::string("ok") : r.error().to_string();
      };
      auto [seen, driven] = co_await (reader() && drive());
      EXPECT_EQ(seen.bytes, c.body.bytes) << c.name;
      EXPECT_EQ(seen.error, c.body.error) << c.name;
      EXPECT_EQ(driven.substr(0, c.drive.size()), c.drive) << c.name;
      // A worker the loop gave up on is no longer cached; one whose reader left still is.
      EXPECT_EQ(ex.worker_cache().get_by_tenant("t1") == nullptr, c.end != End::ReaderGone)
          << c.name;
    }());
  }
}

// A handler that waits inside the isolate before it answers: the wait for the head ends at the
// wall-time limit with Timeout, and the permit and the executor-wide place come back.
TEST(RuntimeExecutor, HeadWaitEndsAtTheWallTimeLimit) {
  TempBundle bundle(
      "async function handleRequest() {\n"
      "  await new Promise((r) => setTimeout(r, 60000));\n"
      "  return new Response('late');\n"
      "}\n");
  RuntimeConfig config;
  config.cpu_time_limit_ms = 0;  // wall-time limit 5000 ms
  runtime::executor::RuntimeExecutor ex(config, nullptr);
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    auto resp = co_await ex.execute_streaming("t1", bundle.path(), get());
    EXPECT_FALSE(resp.ok());
    if (!resp.ok()) {
      EXPECT_EQ(resp.error().to_string(), "Worker timeout after 5000ms");
    }
    EXPECT_EQ(ex.resource_monitor().active_requests(), 0u);
  }());
}

TEST(CodeRuntime, SnapshotExecutionStreamsAMultiTurnBodyCompletely) {
  auto snapshot = runtime::snapshot::create_snapshot(k_three_chunks, {});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
  auto rt = CodeRuntime::create(RuntimeConfig{});
  ASSERT_TRUE(rt.ok());
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto resp = co_await rt.value()->execute_streaming_with_snapshot(
        "t1", std::move(snapshot).value(), get());
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().to_string());
    if (!resp.ok()) co_return;
    EXPECT_EQ(resp.value().status, 200);
    auto closed = resp.value().closed;
    auto drive = [&]() -> Task<bool> {
      co_await rt.value()->drive_streaming_until("t1", "snapshot", closed);
      co_return true;
    };
    auto [seen, driven] = co_await (read_to_end(resp.value().body) && drive());
    EXPECT_EQ(seen.bytes, "one,two,three");
    EXPECT_EQ(seen.error, "");
    EXPECT_TRUE(driven);
  }());
}

}  // namespace
