// Tenant workers, the executor request path and the facade, end to end on real isolates: bodies
// that stream whole, drive loops that cannot finish, limits hit before or after the head (and
// the tenant served again afterwards), and admission of concurrent requests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "common/testing/temp_dir.hpp"
#include "runtime/isolate/snapshot.hpp"
#include "runtime/tests/http_test_server.hpp"
#include "runtime/workers/code_runtime.hpp"
#include "runtime/workers/executor.hpp"
#include "runtime/workers/worker.hpp"

namespace {

using namespace std::chrono_literals;
using common::async::Task;
using runtime::CodeRuntime;
using runtime::RuntimeConfig;
using runtime::executor::RuntimeExecutor;
using runtime::types::HttpRequest;
using runtime::types::RuntimeError;
using runtime::types::StreamingHttpResponse;
using runtime::worker::TenantWorker;

// A bundle file ("server.js") in a private directory.
class TempBundle {
 public:
  explicit TempBundle(const std::string& code) { write(code); }
  void write(const std::string& code) const { dir_.write("server.js", code); }
  std::string path() const { return dir_.file("server.js"); }

 private:
  common::testing::TempDir dir_;
};

HttpRequest get(const std::string& path = "/x") {
  return HttpRequest{"GET", "http://127.0.0.1:3000" + path, {}, std::nullopt, std::nullopt};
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

// A bundle whose "/next" answers "next" at once and whose other paths answer a streamed body:
// its first chunk "first", then `then` inside the stream's async start (with `sleep` at hand).
std::string streaming_bundle(const std::string& then) {
  return "async function handleRequest(req) {\n"
         "  if (new URL(req.url).pathname === '/next') return new Response('next');\n"
         "  const enc = new TextEncoder();\n"
         "  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "  return new Response(new ReadableStream({async start(c) {\n"
         "    c.enqueue(enc.encode('first'));\n" +
         then +
         "\n  }}));\n"
         "}\n";
}

// Allocates without end: the isolate reaches its heap limit.
constexpr const char* k_allocate_forever =
    "const keep = []; while (true) keep.push(new Array(100000).fill(1.5));";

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

// The whole answer to one request of `tenant`, driven to its end: "<status> <body>", then
// " | body: <error>" when the body was cut and " | drive: <error>" when the drive loop gave up;
// the error alone when there was no head.
Task<std::string> answer(RuntimeExecutor& ex, std::string tenant, std::string bundle,
                         std::string path) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto resp = co_await ex.execute_streaming(tenant, bundle, get(path));
  if (!resp.ok()) co_return resp.error().to_string();
  auto closed = resp.value().closed;
  auto drive = [&]() -> Task<std::string> {
    auto r = co_await ex.drive_streaming_until(tenant, bundle, closed);
    co_return r.ok() ? std::string() : " | drive: " + r.error().to_string();
  };
  auto [seen, driven] = co_await (read_to_end(resp.value().body) && drive());
  co_return std::to_string(resp.value().status) + " " + seen.bytes +
      (seen.error.empty() ? "" : " | body: " + seen.error) + driven;
}

// Runs `io` until `done()` holds, at most `limit`; false when the limit passed first.
bool run_until(common::async::SingleThreadScheduler& io, const std::function<bool()>& done,
               std::chrono::seconds limit = 60s) {
  return io.block_on([&]() -> Task<bool> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await common::async::sleep_for(1ms);
    }
    co_return true;
  }());
}

// The same timed three-chunk body from a bundle file and from a snapshot of it: every chunk
// arrives, the body ends cleanly and the drive loop returns without an error once it is closed.
TEST(CodeRuntime, ATimedMultiTurnBodyStreamsWholeFromAFileOrASnapshot) {
  TempBundle bundle(k_three_chunks);
  for (const bool from_snapshot : {false, true}) {
    SCOPED_TRACE(from_snapshot ? "snapshot" : "bundle file");
    auto rt = CodeRuntime::create(RuntimeConfig{});
    ASSERT_TRUE(rt.ok());
    auto snapshot = runtime::snapshot::create_snapshot(k_three_chunks, {});
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
    common::async::SingleThreadScheduler io;
    io.block_on([&]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      std::optional<common::Result<StreamingHttpResponse, RuntimeError>> resp;
      if (from_snapshot) {
        resp.emplace(co_await rt.value()->execute_streaming_with_snapshot(
            "t1", std::move(snapshot).value(), get()));
      } else {
        resp.emplace(co_await rt.value()->execute_streaming("t1", bundle.path(), get()));
      }
      EXPECT_TRUE(resp->ok()) << (resp->ok() ? "" : resp->error().to_string());
      if (!resp->ok()) co_return;
      EXPECT_EQ(resp->value().status, 200);
      auto closed = resp->value().closed;
      // The facade drops the drive loop's result: the executor beneath it reports it.
      const std::string driven_path = from_snapshot ? "snapshot" : bundle.path();
      auto drive = [&]() -> Task<std::string> {
        auto r = co_await rt.value()->executor().drive_streaming_until("t1", driven_path, closed);
        co_return r.ok() ? std::string("ok") : r.error().to_string();
      };
      auto [seen, driven] = co_await (read_to_end(resp->value().body) && drive());
      EXPECT_EQ(seen.bytes, "one,two,three");
      EXPECT_EQ(seen.error, "");
      EXPECT_EQ(driven, "ok");
    }());
  }
}

TEST(RuntimeExecutor, ChangedBundleReplacesTheWorker) {
  TempBundle bundle(k_hello);
  RuntimeExecutor ex(RuntimeConfig{}, nullptr);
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
  RuntimeExecutor ex(RuntimeConfig{}, nullptr);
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

// A time-out's text begins so; the figure after it is how long the request ran, which a loaded
// machine stretches: timed_out_past checks it reached the limit, never how close it came.
constexpr const char* k_timeout = "Worker timeout after ";
bool timed_out_past(const std::string& text, std::uint64_t limit_ms) {
  std::smatch m;
  static const std::regex pattern("^Worker timeout after ([0-9]+)ms");
  return std::regex_search(text, m, pattern) && std::stoull(m[1].str()) >= limit_ms;
}

// The drive loop's ends other than the script closing its stream: the worker's thread ends
// mid-stream, the wall-time limit passes while a step waits inside the isolate, the isolate
// reaches its heap limit after an await, the reader goes away. All but the last end the body with
// an error the reader sees and let the worker go; a departed reader just stops the loop. Either
// way the tenant's next request is answered.
TEST(RuntimeExecutor, DriveLoopEndsWhenTheBodyCannotFinishAndTheTenantIsServedAfter) {
  enum class End { WorkerKilled, WallTime, HeapLimit, ReaderGone };
  struct Case {
    const char* name;
    std::string then;  // what the stream's start does after its first chunk
    End end;
    std::uint64_t cpu_time_limit_ms;  // the drive loop's wall-time limit is this plus 5000 ms
    std::string drive;                // the drive loop's result (prefix: which side of the
                                      // worker's channel broke first varies)
    BodySeen body;                    // what the reader saw (the error as a prefix)
  };
  const std::string oom = "Resource limit exceeded: Memory limit exceeded - OOM triggered";
  const std::vector<Case> cases = {
      {"worker killed", "", End::WorkerKilled, 60'000, "Worker communication error: ",
       {"first", "Worker communication error: Worker thread disconnected"}},
      // The worker's own limit is the executor's (5000 ms): whichever gives up first reports it.
      {"wall time", "await sleep(60000); c.close();", End::WallTime, 0, k_timeout,
       {"first", k_timeout}},
      {"heap limit", "await sleep(1); " + std::string(k_allocate_forever), End::HeapLimit,
       60'000, oom, {"first", oom}},
      {"reader gone", "", End::ReaderGone, 60'000, "ok", {"first", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempBundle bundle(streaming_bundle(c.then));
    RuntimeConfig config;
    config.cpu_time_limit_ms = c.cpu_time_limit_ms;
    RuntimeExecutor ex(config, nullptr);
    common::async::SingleThreadScheduler io;
    io.block_on([&]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto resp = co_await ex.execute_streaming("t1", bundle.path(), get());
      EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().to_string());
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
      EXPECT_EQ(seen.bytes, c.body.bytes);
      if (c.body.error.empty())
        EXPECT_EQ(seen.error, "");
      else
        EXPECT_EQ(seen.error.rfind(c.body.error, 0), 0u) << seen.error;
      EXPECT_EQ(driven.substr(0, c.drive.size()), c.drive);
      if (c.end == End::WallTime) {
        EXPECT_TRUE(timed_out_past(driven, 5000)) << driven;
        EXPECT_TRUE(timed_out_past(seen.error, 5000)) << seen.error;
      }
      EXPECT_EQ(co_await answer(ex, "t1", bundle.path(), "/next"), "200 next");
    }());
  }
}

// A limit reached before the head: the heap limit after an await inside the event loop, or a
// handler still waiting inside the isolate at the wall-time limit. The request fails with the
// limit, the permit and the executor-wide place come back, and the tenant's next request is
// answered (the worker that failed does not serve it).
TEST(RuntimeExecutor, ALimitReachedBeforeTheHeadLeavesTheTenantServed) {
  const struct {
    const char* name;
    std::string fail;                 // the handler's "/fail" path
    std::uint64_t cpu_time_limit_ms;  // the wait for the head ends at this plus 5000 ms
    const char* error;                // the outcome's beginning
  } cases[] = {
      {"heap limit after an await", "await sleep(1); " + std::string(k_allocate_forever), 60'000,
       "Resource limit exceeded: Memory limit exceeded - OOM triggered"},
      // The worker's own limit is the executor's (5000 ms): whichever gives up first reports it.
      {"no head within the wall-time limit", "await sleep(60000); return new Response('late');", 0,
       k_timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempBundle bundle("async function handleRequest(req) {\n"
                      "  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
                      "  if (new URL(req.url).pathname === '/fail') { " + c.fail + " }\n"
                      "  return new Response('next');\n"
                      "}\n");
    RuntimeConfig config;
    config.cpu_time_limit_ms = c.cpu_time_limit_ms;
    RuntimeExecutor ex(config, nullptr);
    common::async::SingleThreadScheduler io;
    io.block_on([&]() -> Task<void> {
      const std::string failed = co_await answer(ex, "t1", bundle.path(), "/fail");
      EXPECT_EQ(failed.rfind(c.error, 0), 0u) << failed;
      if (c.error == std::string(k_timeout)) {
        EXPECT_TRUE(timed_out_past(failed, 5000)) << failed;
      }
      EXPECT_EQ(ex.resource_monitor().active_requests(), 0u);
      EXPECT_EQ(co_await answer(ex, "t1", bundle.path(), "/next"), "200 next");
    }());
  }
}

// Requests wait on the test's gate server until it opens: tenant "a" sends two at once, tenant "b"
// one. Under the default policy (one request at a time per tenant) a's second waits in a's
// admission queue while a's first and b's run side by side; once the gate opens all three are
// answered, a's second after a's first.
TEST(RuntimeExecutor, OneTenantsRequestsQueueWhileTwoTenantsRunInParallel) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    void open() {
      std::lock_guard lock(mutex);
      opened = true;
      opened_cv.notify_all();
    }
    void wait() {
      std::unique_lock lock(mutex);
      opened_cv.wait_for(lock, 60s, [&] { return opened; });
    }
  } gate;
  using runtime::testing::HttpTestServer;
  HttpTestServer server([&gate](const HttpTestServer::Request& r) {
    gate.wait();
    HttpTestServer::Response res{boost::beast::http::status::ok, r.version()};
    res.body() = "ok";
    return std::optional<HttpTestServer::Response>(std::move(res));
  });
  struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.open(); }  // before the server joins its connection threads
  } open_at_exit{gate};
  TempBundle bundle("async function handleRequest(req) {\n"
                    "  const tag = new URL(req.url).pathname;\n"
                    "  const r = await fetch('" + server.url("") + "' + tag);\n"
                    "  return new Response(tag + ':' + await r.text());\n"
                    "}\n");
  RuntimeExecutor ex(RuntimeConfig{}, nullptr);
  common::async::SingleThreadScheduler io;
  const std::pair<const char*, const char*> requests[] = {{"a", "/a1"}, {"a", "/a2"}, {"b", "/b1"}};
  std::vector<std::optional<std::string>> answers(std::size(requests));
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    boost::asio::co_spawn(
        io.executor(),
        [&, i]() -> Task<void> {
          answers[i] = co_await answer(ex, requests[i].first, bundle.path(), requests[i].second);
        },
        boost::asio::detached);
  }
  auto arrived = [&] {
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.emplace_back(r.target());
    return targets;
  };
  ASSERT_TRUE(run_until(io, [&] {
    return arrived().size() == 2 && ex.concurrency_manager().get_tenant_control("a")->queue_size() == 1;
  })) << "arrived: " << arrived().size();
  const auto first_two = arrived();
  EXPECT_EQ(std::set<std::string>(first_two.begin(), first_two.end()),
            (std::set<std::string>{"/a1", "/b1"}));
  gate.open();
  ASSERT_TRUE(run_until(io, [&] { return answers[0] && answers[1] && answers[2]; }));
  EXPECT_EQ(*answers[0], "200 /a1:ok");
  EXPECT_EQ(*answers[1], "200 /a2:ok");
  EXPECT_EQ(*answers[2], "200 /b1:ok");
  EXPECT_EQ(arrived().back(), "/a2");
}

}  // namespace
