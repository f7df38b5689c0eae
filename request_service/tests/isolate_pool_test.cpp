// Per-request isolates on real V8: admission, the runtime pool and its isolated workers, and the
// request operation that hands back the head and drives the isolate while the body streams.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "common/testing/temp_dir.hpp"
#include "request_service/isolate_admission.hpp"
#include "request_service/ready_isolates.hpp"
#include "request_service/request_thread.hpp"
#include "request_service/runtime_pool.hpp"
#include "runtime/host/code_cache.hpp"
#include "runtime/isolate/bundle_facts.hpp"
#include "runtime/isolate/snapshot.hpp"

namespace {

using common::async::Task;
using runtime::types::HttpRequest;
using runtime::types::StreamingHttpResponse;
using site::error::ServerError;
using site::error::ServerErrorKind;
using site::error::ServerResult;
using request_service::isolate_admission::AdmissionConfig;
using request_service::isolate_admission::IsolateAdmission;
using request_service::request_thread::IsolateJob;
using request_service::request_thread::Route;
using request_service::runtime_pool::BundleBytes;
using request_service::runtime_pool::RuntimePool;

using common::testing::TempDir;

// The text lands between single quotes in the script, so it must hold no quote, backslash or line
// break.
std::string answering(const std::string& text) {
  return "function handleRequest() { return new Response('" + text + "'); }\n";
}

// 200 chunks enqueued at once, far more than the body channel holds.
constexpr const char* k_two_hundred_chunks =
    "function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({start(c) {\n"
    "    for (let i = 0; i < 200; i++) c.enqueue(enc.encode(String(i).padStart(4, '0')));\n"
    "    c.close();\n"
    "  }}), {headers: {'X-Chunks': '200'}});\n"
    "}\n";

// Two chunks, then the stream fails.
constexpr const char* k_fails_mid_stream =
    "async function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({async start(c) {\n"
    "    c.enqueue(enc.encode('a')); c.enqueue(enc.encode('b'));\n"
    "    await new Promise((r) => setTimeout(r, 5));\n"
    "    c.error(new Error('broken'));\n"
    "  }}));\n"
    "}\n";

// One chunk, then the stream stays open with nothing pending.
constexpr const char* k_open_forever =
    "function handleRequest() {\n"
    "  const enc = new TextEncoder();\n"
    "  return new Response(new ReadableStream({start(c) { c.enqueue(enc.encode('first')); }}));\n"
    "}\n";

// A bare GET without headers or body. Its path, /x, reappears in the answers that tests expect
// from bundles echoing the URL.
HttpRequest get() { return HttpRequest{"GET", "http://127.0.0.1/x", {}, std::nullopt, std::nullopt}; }

struct BodySeen {
  std::string bytes;
  std::string error;  // set when the body was cut short
};

// Drains the body until the channel gives nothing more, and only then asks for the error, which
// tells a cut-short body from a finished one. A pause after each chunk imitates a slow client.
Task<BodySeen> read_body(StreamingHttpResponse& head,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  BodySeen seen;
  while (auto chunk = co_await head.body.recv()) {
    seen.bytes.append(chunk->begin(), chunk->end());
    if (pause.count() > 0) co_await common::async::sleep_for(pause);
  }
  if (auto* e = head.body.error()) seen.error = e->to_string();
  co_return seen;
}

// Waits (polling, with a deadline) until every admission place is free again: the requests'
// isolates have been shut down.
Task<bool> all_places_free(const IsolateAdmission& admission) {
  // Places come back some time after a body ends, so a single look could be too early. The
  // deadline turns a place that is never returned into a false result, not a hanging test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (admission.available() < admission.config().max_running) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await common::async::sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

// Sets neither a snapshot nor a fetcher, so isolates take their code from the file itself. The key
// matters once a test adds a fetcher, which is asked for "server.js".
RuntimePool file_pool(const std::string& bundle_path) {
  RuntimePool pool;
  pool.bundle_path = bundle_path;
  pool.bundle_key = "server.js";
  return pool;
}

TEST(IsolateAdmission, BoundsRunningAndWaitingRequests) {
  common::async::SingleThreadScheduler io;
  io.block_on([]() -> Task<void> {
    // Two may run and one may wait, so the fourth request at the same time is the first to be
    // refused outright.
    IsolateAdmission admission(AdmissionConfig{2, 1});
    // Both results are kept in variables because the place is held as long as they live.
    auto a = co_await admission.admit(std::chrono::seconds(5));
    auto b = co_await admission.admit(std::chrono::seconds(5));
    EXPECT_TRUE(a && b);
    // The third waits in line and runs out of time; nobody else may then join the full line.
    auto timed_out = co_await admission.admit(std::chrono::milliseconds(1));
    EXPECT_FALSE(timed_out);
    // A request that ran out of time must also leave the line; otherwise the only waiting place
    // would stay taken for the steps below.
    EXPECT_EQ(admission.waiting(), 0u);
    using namespace boost::asio::experimental::awaitable_operators;
    // Keeps only whether a place was granted; the grant itself is a temporary and ends with the
    // statement.
    auto waiter = [&]() -> Task<bool> { co_return (co_await admission.admit(std::chrono::seconds(20))).has_value(); };
    auto late = [&]() -> Task<bool> {
      // Runs once the waiter is in line: the line (one place) is full.
      co_await common::async::sleep_for(std::chrono::milliseconds(0));
      // The refusal must be taken before a place is freed. The other way round, the waiter would
      // move on and this request could find room in the line.
      const bool refused = !(co_await admission.admit(std::chrono::seconds(20))).has_value();
      a.reset();  // frees a place for the waiter
      co_return refused;
    };
    // Runs both coroutines side by side on the one thread; awaited one after the other, the waiter
    // would sit in line with nobody to free its place.
    auto [waited, refused] = co_await (waiter() && late());
    EXPECT_TRUE(waited);
    EXPECT_TRUE(refused);
  }());
  EXPECT_GE(IsolateAdmission::default_max_running(128), 1u);
  // However large the argument, the default must leave one place, since a bound of zero would
  // admit no request.
  EXPECT_EQ(IsolateAdmission::default_max_running(1u << 30), 1u);
}

// The file, the fetched bundle and the snapshot each answer with their own name, so the body of a
// reply tells which source the isolate ran.
TEST(RuntimePool, ChoosesSnapshotOverFetchedBundleOverFile) {
  TempDir dir;
  const std::string file = dir.write("server.js", answering("file"));
  auto snapshot = runtime::snapshot::create_snapshot(answering("snapshot"), {});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
  // Counts over the whole table, not per case: it rises to 1 in the "fetched" case and must still
  // be 1 after both snapshot cases.
  std::atomic<int> fetches{0};
  auto fetch = [&](std::string key) -> Task<ServerResult<BundleBytes>> {
    ++fetches;
    EXPECT_EQ(key, "server.js");
    co_return std::make_shared<const std::string>(answering("fetched"));
  };
  RuntimePool from_file = file_pool(file);
  RuntimePool fetched = file_pool(file);
  fetched.file_resolver = fetch;
  RuntimePool from_snapshot =
      RuntimePool::new_with_snapshot({}, file, std::move(snapshot).value(), nullptr, "server.js");
  from_snapshot.file_resolver = fetch;  // never asked in snapshot mode
  // A copy that stays in snapshot mode but has lost its data. It must fail and not fall back to
  // the fetcher or the file, although both are still set.
  RuntimePool snapshot_missing = from_snapshot;
  snapshot_missing.snapshot = nullptr;

  struct Case {
    const char* name;
    const RuntimePool* pool;
    std::string body;  // empty: an error is expected
    int fetches_after;
  };
  const Case cases[] = {{"file", &from_file, "file", 0},
                        {"fetched", &fetched, "fetched", 1},
                        {"snapshot", &from_snapshot, "snapshot", 1},
                        {"snapshot missing", &snapshot_missing, "", 1}};
  common::async::SingleThreadScheduler io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io.block_on([&]() -> Task<void> {
      auto worker = co_await c.pool->spawn_for_request("t1", nullptr);
      // Coroutines cannot use the ASSERT macros, which contain a plain return. The tests here use
      // EXPECT and then leave with co_return, so a failed result is never dereferenced.
      EXPECT_TRUE(worker.ok());
      if (!worker.ok()) co_return;
      auto head = co_await worker.value().execute_streaming(get());
      // The missing snapshot shows only here: the worker was spawned without complaint, and the
      // error came with the first execution.
      if (c.body.empty()) {
        EXPECT_FALSE(head.ok());
        if (!head.ok()) {
          EXPECT_EQ(head.error().to_string(), "Internal server error: Snapshot data missing");
        }
        co_return;
      }
      EXPECT_TRUE(head.ok()) << (head.ok() ? "" : head.error().to_string());
      if (!head.ok()) co_return;
      // Drives the isolate first and reads afterwards, which suits a body of one word; long bodies
      // are tested through run_in_isolate, where reading and driving overlap.
      co_await worker.value().runtime->drive_streaming_until("t1", file, head.value().closed);
      auto seen = co_await read_body(head.value());
      EXPECT_EQ(seen.bytes, c.body);
      EXPECT_EQ(seen.error, "");
      worker.value().shutdown();
    }());
    EXPECT_EQ(fetches.load(), c.fetches_after);
  }
}

// The two failures surface at different steps. A refused fetch stops spawn_for_request and keeps
// its own error kind, while an absent file lets the spawn succeed and comes back from the
// execution as a Runtime error.
TEST(RuntimePool, FetchFailureAndRuntimeFailureComeBackAsServerErrors) {
  TempDir dir;
  RuntimePool missing = file_pool((dir.path() / "absent.js").string());
  // The copy has the same absent path, but the fetcher is asked first, so its error is the one
  // returned.
  RuntimePool failing_fetch = missing;
  failing_fetch.file_resolver = [](std::string key) -> Task<ServerResult<BundleBytes>> {
    co_return common::Err(ServerError::static_file_not_found(key));
  };
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    auto refused = co_await failing_fetch.spawn_for_request("t1", nullptr);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().kind(), ServerErrorKind::StaticFileNotFound);
    }
    auto worker = co_await missing.spawn_for_request("t1", nullptr);
    EXPECT_TRUE(worker.ok());
    if (!worker.ok()) co_return;
    auto head = co_await worker.value().execute_streaming(get());
    EXPECT_FALSE(head.ok());
    if (!head.ok()) {
      EXPECT_EQ(head.error().kind(), ServerErrorKind::Runtime);
    }
  }());
}

TEST(RuntimePool, TheTenantPolicyAndTheAdmissionWaitSetTheRuntimeLimits) {
  TempDir dir;
  site::config::TenantPolicyConfig config;
  site::config::TenantPolicyOverride big;
  big.memory_limit_mb = 256;
  big.cpu_time_limit_ms = 4000;
  // The override applies to this tenant id only, and the spawn below must use the same one.
  config.overrides["t-256"] = big;
  RuntimePool pool = file_pool(dir.write("server.js", answering("x")));
  // Differs from the override's 256, so the value checked at the end can have come only from the
  // tenant policy.
  pool.base_config.memory_limit_mb = 64;
  pool.policy_resolver =
      std::make_shared<site::policy_resolver::ServerTenantPolicyResolver>(config, false);
  common::async::SingleThreadScheduler io;
  io.block_on([&]() -> Task<void> {
    request_service::isolate_admission::Admitted waited;
    // Stands for a request that spent 1.5 seconds in the admission line; only the waiting time is
    // filled in.
    waited.waited = std::chrono::milliseconds(1500);
    auto worker = co_await pool.spawn_for_request("t-256", nullptr, std::move(waited));
    EXPECT_TRUE(worker.ok());
    if (!worker.ok()) co_return;
    const auto& cfg = worker.value().runtime->executor().config();
    EXPECT_EQ(cfg.memory_limit_mb, 256u);
    // Time spent waiting is charged to the request: 4000 ms from the override less 1500 ms waited
    // leaves 2500 ms.
    EXPECT_EQ(cfg.cpu_time_limit_ms, 2500u);
    EXPECT_FALSE(cfg.server_flag);
  }());
}

// Functions compiled lazily on the first request: the code cache taken afterwards holds them.
constexpr const char* k_lazy_functions =
    "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
    "function describe(req) {\n"
    "  const u = new URL(req.url);\n"
    "  return JSON.stringify({path: u.pathname, fib: fib(15), keys: Object.keys(globalThis.platform || {}).length});\n"
    "}\n"
    "function handleRequest(req) { return new Response(describe(req), {headers: {'x-n': '1'}}); }\n";

TEST(RuntimePool, ACodeCachedIsolateAnswersExactlyLikeAnUncachedOne) {
  TempDir dir;
  RuntimePool pool = file_pool(dir.write("server.js", k_lazy_functions));
  common::async::SingleThreadScheduler io;
  // A named lambda, because its coroutine reads the captures through the closure, which therefore
  // has to outlive the run.
  auto once = [&]() -> Task<std::string> {
    auto worker = co_await pool.spawn_for_request("t1", nullptr);
    EXPECT_TRUE(worker.ok());
    if (!worker.ok()) co_return "";
    auto head = co_await worker.value().execute_streaming(get());
    EXPECT_TRUE(head.ok());
    if (!head.ok()) co_return "";
    co_await worker.value().runtime->drive_streaming_until("t1", pool.bundle_path,
                                                           head.value().closed);
    auto seen = co_await read_body(head.value());
    worker.value().shutdown();  // the first worker leaves its code cache behind
    // Joins status, header and body into one string, so that a single comparison covers the whole
    // answer.
    co_return std::to_string(head.value().status) + " " +
              *runtime::types::find_header(head.value().headers, "x-n") + " " + seen.bytes;
  };
  // The counter belongs to the process and other tests may have raised it, so only the change from
  // this value counts.
  const std::size_t hits_before = runtime::host::code_cache::hits();
  const std::string uncached = io.block_on(once());
  // The body shows real work: fib(15) is 610, and the path comes from parsing the request's URL.
  EXPECT_EQ(uncached, "200 1 {\"path\":\"/x\",\"fib\":610,\"keys\":0}");
  // The cache is stored on the first worker's thread as it shuts down: ask until a worker uses it.
  std::string cached;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each pass serves one more request. The loop ends after the pass that raised the counter, so
  // the string left over is the answer of a worker that used the cache.
  while (runtime::host::code_cache::hits() == hits_before &&
         std::chrono::steady_clock::now() < deadline)
    cached = io.block_on(once());
  EXPECT_GT(runtime::host::code_cache::hits(), hits_before);
  EXPECT_EQ(cached, uncached);
}

// Two routes, each compiling functions of its own the first time it is served.
constexpr const char* k_two_routes =
    "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
    "function left() { const a = []; for (let i = 0; i < 9; i++) a.push(fib(i)); return a.join(','); }\n"
    "function right() { const o = {}; for (const w of ['x', 'y', 'z']) o[w] = w.repeat(3); return JSON.stringify(o); }\n"
    "function handleRequest(req) {\n"
    "  const path = new URL(req.url).pathname;\n"
    "  return new Response(path === '/left' ? left() : right());\n"
    "}\n";

// Serves /left, waits for a cache, serves /right and waits for another one. The second must be
// larger, because it holds the functions of both routes.
TEST(RuntimePool, TheBundleCodeCacheIsTakenAgainWhenANewRouteHasBeenServed) {
  TempDir dir;
  RuntimePool pool = file_pool(dir.write("server.js", k_two_routes));
  // The cache is stored under a hash of the source text, so the key is computed from the same
  // constant that was written to the file.
  const std::string key = "bundle:" + runtime::bundle_facts::of(k_two_routes)->sha256_hex;
  common::async::SingleThreadScheduler io;
  // Serves one request for the path on a fresh worker and shuts it down, since the cache is not
  // stored before that.
  auto serve = [&](std::string path) -> Task<std::string> {
    auto worker = co_await pool.spawn_for_request("t1", nullptr);
    EXPECT_TRUE(worker.ok());
    if (!worker.ok()) co_return "";
    HttpRequest request = get();
    request.url = "http://127.0.0.1" + path;
    auto head = co_await worker.value().execute_streaming(std::move(request));
    EXPECT_TRUE(head.ok());
    if (!head.ok()) co_return "";
    co_await worker.value().runtime->drive_streaming_until("t1", pool.bundle_path,
                                                           head.value().closed);
    auto seen = co_await read_body(head.value());
    worker.value().shutdown();  // the cache is taken on the worker's thread as it ends
    co_return seen.bytes;
  };
  // Waits (with a deadline) until the stored cache is not `than`.
  auto stored_other_than = [&](const runtime::host::code_cache::Data& than) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    runtime::host::code_cache::Data now;
    // Assigning inside the condition keeps the latest value. On a timeout the old one is returned,
    // and the checks after the call then fail.
    while ((now = runtime::host::code_cache::find(key)) == than &&
           std::chrono::steady_clock::now() < deadline)
      io.block_on(common::async::sleep_for(std::chrono::milliseconds(2)));
    return now;
  };
  // The first nine Fibonacci numbers, fib(0) to fib(8).
  EXPECT_EQ(io.block_on(serve("/left")), "0,1,1,2,3,5,8,13,21");
  // Nothing is stored for this bundle yet, so waiting for anything but null means waiting for the
  // first cache.
  const auto first = stored_other_than(nullptr);
  ASSERT_TRUE(first);
  // The right route, served by an isolate compiled from the first cache, adds its functions.
  EXPECT_EQ(io.block_on(serve("/right")), "{\"x\":\"xxx\",\"y\":\"yyy\",\"z\":\"zzz\"}");
  // The first cache stays in place until the new one replaces it, so being non-null would not be
  // enough here.
  const auto second = stored_other_than(first);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // A growing size tells an added route from a mere rewrite of the same functions.
  EXPECT_GT(second->size(), first->size());
  // Isolates compiled from the grown cache answer both routes as before.
  EXPECT_EQ(io.block_on(serve("/left")), "0,1,1,2,3,5,8,13,21");
  EXPECT_EQ(io.block_on(serve("/right")), "{\"x\":\"xxx\",\"y\":\"yyy\",\"z\":\"zzz\"}");
}

TEST(CodeCacheRoutes, EachRouteCountsOnceAndTheTakesAreBounded) {
  namespace cc = runtime::host::code_cache;
  // A key of this test's own, so that routes noted for real bundles do not use up its allowance.
  const std::string key = "routes-test-key";
  EXPECT_TRUE(cc::note_route(key, "GET /a"));
  EXPECT_FALSE(cc::note_route(key, "GET /a"));
  // The method is part of the route: the same path counts again under POST.
  EXPECT_TRUE(cc::note_route(key, "POST /a"));
  std::size_t more = 0;
  for (int i = 0; i < 100; ++i) more += cc::note_route(key, "GET /n" + std::to_string(i)) ? 1 : 0;
  // Two routes were counted above, so the loop may add only the bound less two. The 100 new names
  // are there to run into that bound.
  EXPECT_EQ(more + 2, cc::k_max_takes);
  // With the allowance spent, even a route not seen before no longer asks for a new cache.
  EXPECT_FALSE(cc::note_route(key, "GET /new"));
}

// Drives whole requests through run_in_isolate with two places and no waiting line, so a third
// request at the same time is refused at once.
class RequestOperation : public ::testing::Test {
 protected:
  IsolateJob job(const std::string& bundle, Route route = Route::Dynamic) {
    auto pool = std::make_shared<RuntimePool>(file_pool(dir_.write("server.js", bundle)));
    // Each job gets a pool of its own but shares the fixture's admission, so the bound of two
    // spans all jobs of a test.
    pool->admission = admission_;
    IsolateJob j;
    j.route = route;
    j.request_id = "req-1";
    j.tenant_id = "t1";
    j.request = get();
    j.pool = std::move(pool);
    return j;
  }

  TempDir dir_;
  std::shared_ptr<IsolateAdmission> admission_ =
      std::make_shared<IsolateAdmission>(AdmissionConfig{2, 0});
  // Declared last and so destroyed first, while the admission and the directory used by its tasks
  // still exist.
  common::async::MultiThreadScheduler server_{2};
};

TEST_F(RequestOperation, TwoHundredChunksReachASlowReaderCompleteAndInOrder) {
  std::string expected;
  // Repeats the script's padding to four digits, 7 giving "0007", so a lost, doubled or swapped
  // chunk changes the text.
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    expected += std::string(4 - n.size(), '0') + n;
  }
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    auto head = co_await request_service::request_thread::run_in_isolate(job(k_two_hundred_chunks));
    EXPECT_TRUE(head.ok());
    if (!head.ok()) co_return;
    EXPECT_EQ(head.value().status, 200);
    // The script enqueues its chunks at once while the reader pauses after each, so the channel
    // fills and the writer has to wait for room.
    auto seen = co_await read_body(head.value(), std::chrono::milliseconds(1));
    EXPECT_EQ(seen.bytes, expected);
    EXPECT_EQ(seen.error, "");
    EXPECT_TRUE(co_await all_places_free(*admission_));
  }());
}

// Once the head has gone out with its status, a failure can be reported only through the body. The
// two chunks sent before it must still arrive.
TEST_F(RequestOperation, AStreamFailingAfterTheHeadEndsTheBodyWithAnError) {
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    auto head = co_await request_service::request_thread::run_in_isolate(job(k_fails_mid_stream));
    EXPECT_TRUE(head.ok());
    if (!head.ok()) co_return;
    auto seen = co_await read_body(head.value());
    EXPECT_EQ(seen.bytes, "ab");
    EXPECT_NE(seen.error, "");
    EXPECT_TRUE(co_await all_places_free(*admission_));
  }());
}

TEST_F(RequestOperation, FailedExecutionsAnswerGenericErrorHeads) {
  // A script that loads but defines no handler, so the failure belongs to the request and not to
  // the reading of the bundle.
  const std::string no_handler = "const x = 1;\n";
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    for (Route route : {Route::Dynamic, Route::Function}) {
      auto head = co_await request_service::request_thread::run_in_isolate(job(no_handler, route));
      // The failure comes as a finished response with status 500, not as an error result, so the
      // caller can send it like any other.
      EXPECT_TRUE(head.ok());
      if (!head.ok()) co_return;
      EXPECT_EQ(head.value().status, 500);
      auto seen = co_await read_body(head.value());
      // Both texts stay silent about the cause. The function route adds the request id, here the
      // "req-1" set by job().
      if (route == Route::Dynamic)
        EXPECT_EQ(seen.bytes, "Internal Server Error\n");
      else
        EXPECT_EQ(seen.bytes, "Function execution failed (request id req-1)\n");
    }
    EXPECT_TRUE(co_await all_places_free(*admission_));
  }());
}

TEST_F(RequestOperation, AClientThatLeavesFreesTheIsolate) {
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    {
      auto head = co_await request_service::request_thread::run_in_isolate(job(k_open_forever));
      EXPECT_TRUE(head.ok());
      // One of the two places is in use while the head, and with it the open stream, is alive.
      EXPECT_EQ(admission_->available(), 1u);
    }  // the reader goes away with the stream still open
    EXPECT_TRUE(co_await all_places_free(*admission_));
  }());
}

TEST_F(RequestOperation, ABurstBeyondTheBoundIsAnswered503WithRetryAfter) {
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    // Both places are taken by requests whose streams stay open; the line holds nobody.
    std::vector<StreamingHttpResponse> held;
    for (int i = 0; i < 2; ++i) {
      auto head = co_await request_service::request_thread::run_in_isolate(job(k_open_forever));
      EXPECT_TRUE(head.ok());
      // Keeping the heads keeps their streams open; a dropped head would free its isolate, and the
      // burst below would find room.
      if (head.ok()) held.push_back(std::move(head).value());
    }
    for (int i = 0; i < 20; ++i) {
      auto head = co_await request_service::request_thread::run_in_isolate(job(k_open_forever));
      EXPECT_TRUE(head.ok());
      if (!head.ok()) co_return;
      // The refusal is also an ordinary head, and "retry-after" asks the client to wait one
      // second.
      EXPECT_EQ(head.value().status, 503);
      EXPECT_EQ(*runtime::types::find_header(head.value().headers, "retry-after"), "1");
    }
    // Dropping the two readers is what lets their isolates end, as the streams would never finish
    // by themselves.
    held.clear();
    EXPECT_TRUE(co_await all_places_free(*admission_));
  }());
}

// Requests of a pool that prepares isolates ahead: a ready isolate is handed to one request only,
// answers as one made on demand would, and gives back its place when discarded.
class PreparedAhead : public ::testing::Test {
 protected:
  // Must be called first in a test, as the pool is null until then. The bounds are one ready
  // isolate per key and at most two in all, but never more than there are admission places: with
  // one place the total is 1.
  void use(const std::string& bundle, std::size_t places, std::size_t line) {
    admission_ = std::make_shared<IsolateAdmission>(AdmissionConfig{places, line});
    ready_ = std::make_shared<request_service::ready_isolates::ReadyIsolates>(
        1, std::min<std::size_t>(2, places));
    pool_ = std::make_shared<RuntimePool>(file_pool(dir_.write("server.js", bundle)));
    pool_->admission = admission_;
    pool_->ready = ready_;
  }
  IsolateJob job(const std::string& tenant = "t1") {
    IsolateJob j;
    j.request_id = "req-1";
    j.tenant_id = tenant;
    j.request = get();
    // Jobs share one pool here, because an isolate prepared after one request has to be found by a
    // later one.
    j.pool = pool_;
    return j;
  }
  // Status and body of one whole request.
  Task<std::string> answer(const std::string& tenant = "t1") {
    auto head = co_await request_service::request_thread::run_in_isolate(job(tenant));
    EXPECT_TRUE(head.ok());
    if (!head.ok()) co_return "";
    auto seen = co_await read_body(head.value());
    // The error text is appended to the body, so an answer that was cut short cannot equal the
    // expected one.
    co_return std::to_string(head.value().status) + " " + seen.bytes + seen.error;
  }
  // Waits (with a deadline) until `n` isolates are ready.
  Task<bool> ready_count_is(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Preparation runs beside the requests and finishes at its own time, so the count is polled
    // until it matches exactly.
    while (ready_->ready_count() != n) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await common::async::sleep_for(std::chrono::milliseconds(2));
    }
    co_return true;
  }

  TempDir dir_;
  std::shared_ptr<IsolateAdmission> admission_;
  std::shared_ptr<request_service::ready_isolates::ReadyIsolates> ready_;
  std::shared_ptr<RuntimePool> pool_;
  // Destroyed before the pool, the ready isolates and the admission, which are declared above it.
  common::async::MultiThreadScheduler server_{2};
};

TEST(ReadyIsolates, ClaimsStayWithinTheBoundsAndAFailedKeyWaitsForASuccess) {
  using request_service::ready_isolates::ReadyKey;
  // At most two claims per key and three over all keys.
  request_service::ready_isolates::ReadyIsolates ready(2, 3);
  const ReadyKey a{"a", nullptr, 64, 1000};
  const ReadyKey b{"b", nullptr, 64, 1000};
  // Differs from the first key only in its last number, yet a success noted for it must lift the
  // failure of that key.
  const ReadyKey a_shorter{"a", nullptr, 64, 400};
  EXPECT_TRUE(ready.claim(a));
  EXPECT_TRUE(ready.claim(a));
  EXPECT_FALSE(ready.claim(a));  // two per key
  EXPECT_TRUE(ready.claim(b));
  EXPECT_FALSE(ready.claim(b));  // three in all
  ready.give_back(b);
  ready.failed(a);
  // After this, one of the two claims on this key is free and the total is below three, so the
  // refusal that follows can be due only to the failure.
  ready.give_back(a);
  EXPECT_FALSE(ready.claim(a));  // failed: not again before a request succeeds
  // A failure blocks its own key and leaves other keys alone.
  EXPECT_TRUE(ready.claim(b));
  ready.give_back(b);
  ready.succeeded(a_shorter);  // the same tenant and services, whatever the limits
  EXPECT_TRUE(ready.claim(a));
  ready.close();
  // There is room again, with no claim on this key and fewer than three in all, so the refusal
  // comes from closing.
  EXPECT_FALSE(ready.claim(b));
}

// The top level counts its runs in the isolate: a reused isolate would answer 2.
constexpr const char* k_counts_isolate_runs =
    "globalThis.__runs = (globalThis.__runs || 0) + 1;\n"
    "let served = 0;\n"
    "function handleRequest(req) {\n"
    "  served++;\n"
    "  return new Response(`runs=${globalThis.__runs} served=${served} ${new URL(req.url).pathname}`);\n"
    "}\n";

TEST_F(PreparedAhead, APreparedIsolateAnswersLikeOneMadeOnDemandAndServesOneRequest) {
  use(k_counts_isolate_runs, 2, 4);
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    // The first request finds nothing prepared and runs on demand; its answer is the pattern for
    // the later ones.
    const std::string on_demand = co_await answer();
    EXPECT_EQ(on_demand, "200 runs=1 served=1 /x");
    EXPECT_EQ(ready_->taken_count(), 0u);
    for (int i = 0; i < 3; ++i) {
      // Waits for the replacement before asking again. A request that came sooner might be served
      // on demand, and the taken count would fall behind.
      EXPECT_TRUE(co_await ready_count_is(1));
      EXPECT_EQ(co_await answer(), on_demand);
      EXPECT_EQ(ready_->taken_count(), static_cast<std::size_t>(i + 1));
    }
    // Another tenant's request does not take the first tenant's isolate.
    EXPECT_TRUE(co_await ready_count_is(1));
    EXPECT_EQ(co_await answer("t2"), on_demand);
    // Still 3: the isolate ready for the first tenant was left alone, and the second tenant's
    // request got one of its own.
    EXPECT_EQ(ready_->taken_count(), 3u);
    // Closing has to come before the wait, since a ready isolate holds a place and new ones would
    // go on being prepared.
    ready_->close();
    EXPECT_TRUE(co_await all_places_free(*admission_));
    EXPECT_EQ(ready_->ready_count(), 0u);
  }());
}

TEST_F(PreparedAhead, PreparedIsolatesGiveTheirPlacesToRequestsThatWouldWait) {
  // One place: the isolate prepared for t1 holds it when t2's request arrives.
  use(k_counts_isolate_runs, 1, 4);
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    EXPECT_EQ(co_await answer("t1"), "200 runs=1 served=1 /x");
    EXPECT_TRUE(co_await ready_count_is(1));
    // A prepared isolate counts against the bound like a running one, so no place is free for the
    // next request.
    EXPECT_EQ(admission_->available(), 0u);
    // This can succeed only if the isolate waiting for t1 is given up, for it holds the single
    // place and t1 sends no further request.
    EXPECT_EQ(co_await answer("t2"), "200 runs=1 served=1 /x");
    ready_->close();
    EXPECT_TRUE(co_await all_places_free(*admission_));
  }());
}

TEST_F(PreparedAhead, ABurstStaysWithinThePlacesAndTheRestIsAnswered503) {
  // No line here, so a request that finds no place is refused at once and cannot wait for one.
  use(k_open_forever, 2, 0);
  common::async::block_on(server_.executor(), [&]() -> Task<void> {
    std::vector<StreamingHttpResponse> held;
    int overloaded = 0;
    for (int i = 0; i < 24; ++i) {
      auto head = co_await request_service::request_thread::run_in_isolate(job());
      EXPECT_TRUE(head.ok());
      if (!head.ok()) co_return;
      // Refused heads are dropped, while accepted ones are kept so that their open streams go on
      // holding their places.
      if (head.value().status == 503)
        ++overloaded;
      else
        held.push_back(std::move(head).value());
      // Held streams and ready isolates draw on the same two places, so together they must not
      // exceed them at any point of the burst.
      EXPECT_LE(held.size() + ready_->ready_count(), 2u);
      // The isolate prepared after the first request takes the second place.
      if (i == 0) EXPECT_TRUE(co_await ready_count_is(1));
    }
    EXPECT_EQ(held.size(), 2u);
    // Of 24 requests two are held, and the other 22 find both places taken.
    EXPECT_EQ(overloaded, 22);
    held.clear();
    ready_->close();
    EXPECT_TRUE(co_await all_places_free(*admission_));
  }());
}

}  // namespace
