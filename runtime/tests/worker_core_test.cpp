// WorkerCore: bundle loading, streamed requests (byte-exact requests, streamed and plain bodies,
// a slow consumer while the loop is driven), failure heads, and workers from snapshots.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "common/async/scheduler.hpp"
#include "runtime/isolate/snapshot.hpp"
#include "runtime/isolate/worker_core.hpp"
#include "runtime/ops/web_apis/stream_registry.hpp"
#include "runtime/testing/fake_platform_services.hpp"

namespace {

using runtime::types::HttpRequest;
using runtime::types::HttpResponse;
using runtime::types::RuntimeError;
using runtime::types::StreamingHttpResponse;
using runtime::worker_core::WorkerCore;

template <class T>
T run(boost::asio::io_context& io, common::async::Task<T> task) {
  return common::async::block_on_context(io, std::move(task));
}

void run_void(boost::asio::io_context& io, common::async::Task<void> task) {
  common::async::block_on_context(io, std::move(task));
}

runtime::tenant_policy::TenantPolicy policy() {
  runtime::tenant_policy::TenantPolicy p;
  p.tenant_id = "t1";
  return p;
}

struct Fixture {
  boost::asio::io_context io;
  std::unique_ptr<WorkerCore> core;

  explicit Fixture(const std::string& bundle,
                   runtime::tenant_policy::TenantPolicy p = policy()) {
    auto w = WorkerCore::new_with_policy("t1", std::move(p), &io);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
    core = std::move(w).value();
    if (!bundle.empty()) {
      auto r = run(io, core->load_bundle(bundle));
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    }
  }
  ~Fixture() {
    if (core) run_void(io, core->shutdown());
  }

  common::Result<StreamingHttpResponse, RuntimeError> request(HttpRequest r) {
    return run(io, core->execute_request_streaming(std::move(r)));
  }
  common::Result<HttpResponse, RuntimeError> buffered(HttpRequest r) {
    return run(io, core->execute_request(std::move(r)));
  }

  // Drives the loop and collects the body until the channel ends.
  std::vector<std::string> body(StreamingHttpResponse& resp) {
    std::vector<std::string> chunks;
    for (;;) {
      while (auto c = resp.body.try_recv()) chunks.emplace_back(c->begin(), c->end());
      auto drive = run(io, core->drive_once());
      EXPECT_TRUE(drive.ok());
      if (auto c = resp.body.try_recv()) {
        chunks.emplace_back(c->begin(), c->end());
        continue;
      }
      auto last = run(io, resp.body.recv());
      if (!last) break;
      chunks.emplace_back(last->begin(), last->end());
    }
    return chunks;
  }
};

// How a request is answered: a streamed head whose body the loop then fills, or one whole
// response at the end.
enum class Mode { Streamed, Buffered };
const char* name(Mode m) { return m == Mode::Streamed ? "streamed" : "buffered"; }

// A response of either mode as the client sees it: the body ("<none>" when a buffered response
// has none) and the headers, less the default content type of a body made from a string.
struct Answer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

common::Result<Answer, RuntimeError> answer(Fixture& f, Mode mode, HttpRequest r) {
  Answer a;
  runtime::types::HeaderList headers;
  if (mode == Mode::Streamed) {
    auto resp = f.request(std::move(r));
    if (!resp.ok()) return common::Err(std::move(resp).error());
    a.status = resp.value().status;
    for (const auto& chunk : f.body(resp.value())) a.body += chunk;
    headers = resp.value().headers;
  } else {
    auto resp = f.buffered(std::move(r));
    if (!resp.ok()) return common::Err(std::move(resp).error());
    a.status = resp.value().status;
    a.body = resp.value().body ? std::string(resp.value().body->begin(), resp.value().body->end())
                               : std::string("<none>");
    headers = resp.value().headers;
  }
  for (auto& [n, v] : headers)
    if (!(n == "content-type" && v == "text/plain;charset=UTF-8")) a.headers.emplace_back(n, v);
  return a;
}

HttpRequest get(std::string url = "http://127.0.0.1:3000/a?b=1") {
  return HttpRequest{"GET", std::move(url), {}, std::nullopt, std::nullopt};
}

TEST(WorkerBundle, LoadingOutcomes) {
  Fixture f("");
  EXPECT_FALSE(f.core->bundle_loaded());
  auto before = f.request(get());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind(), runtime::types::RuntimeErrorKind::InvalidBundle);
  EXPECT_EQ(f.core->request_count(), 0u);

  const struct {
    const char* code;
    const char* starts;
    const char* contains;
  } cases[] = {
      {"function handle() {}", "Invalid bundle format: missing handleRequest export", ""},
      {"// handleRequest lives elsewhere", "Invalid bundle format: missing handleRequest export",
       ""},
      {"export function handleRequest() {}", "Bundle loading failed for path bundle.js: ",
       "bundle.js:4"},
      {"throw new Error('top'); function handleRequest() {}",
       "Bundle loading failed for path bundle.js: ", "bundle.js:4"},
  };
  for (const auto& c : cases) {
    auto r = run(f.io, f.core->load_bundle(c.code));
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error().to_string().rfind(c.starts, 0), 0u) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.contains), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(f.core->bundle_loaded());
  }
  // A bundle ending in a line comment without a final line break still loads.
  ASSERT_TRUE(run(f.io, f.core->load_bundle("function handleRequest() { return {}; } // end")).ok());
  EXPECT_TRUE(f.core->bundle_loaded());
  f.core->set_bundle_root("/a");
  f.core->set_bundle_root("/b");
  EXPECT_EQ(*f.core->runtime().op_state().try_borrow<std::filesystem::path>(), "/b");
}

// A load failure's places, as V8 reports them in the wrapped bundle, shown in the bundle's own
// file: its lines and (on the first line) columns, without the frames of the wrapping.
TEST(WorkerBundle, LoadFailuresArePlacedInTheBundleFile) {
  Fixture f("");
  const struct {
    std::string code;
    std::vector<std::string> places;  // in order
  } cases[] = {
      {"const a = 1;\n  throw new Error('top');\nfunction handleRequest() {}\n", {"at server.js:2:9"}},
      {"throw new Error('first'); function handleRequest() {}", {"at server.js:1:7"}},
      {"function handleRequest() {}\n\nfunction f() { null.x; }\nf();\n", {"at f (server.js:3:21)", "at server.js:4:1"}},
      {"function handleRequest() {}\nlet = = 1;\n", {"server.js:2:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::size_t lines = static_cast<std::size_t>(std::count(c.code.begin(), c.code.end(), '\n'));
    auto r = run(f.io, f.core->load_bundle(c.code));
    ASSERT_FALSE(r.ok());
    const std::string placed = runtime::worker_core::bundle_locations(r.error().to_string(), "server.js",
                                                                       std::max<std::size_t>(lines, 1));
    std::size_t at = 0;
    for (const auto& place : c.places) {
      at = placed.find(place, at);
      ASSERT_NE(at, std::string::npos) << place << " in " << placed;
    }
    // The path of the wrapped script stays; no frame names it any more.
    EXPECT_EQ(placed.find("at bundle.js"), std::string::npos) << placed;
    EXPECT_EQ(placed.find("(bundle.js"), std::string::npos) << placed;
  }
}

// Fresh workers one after another: the first compiles every script from source and leaves its
// code caches at shutdown, the later ones start from them. Each must answer exactly as the first,
// for ASCII and non-ASCII bundles, and two bundles of one length differing in a byte never share
// what was learnt from either.
TEST(WorkerBundle, LaterWorkersFromCodeCachesAnswerLikeTheFirst) {
  const auto bundle = [](const std::string& text) {
    return "function handleRequest() {\n"
           "  const t = '" + text + "';\n"
           "  return new Response(t + ' ' + t.length + ' ' + [...t].length);\n"
           "}\n";
  };
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain ascii", "plain ascii 11 11"},
      {"h\u00e9llo \u2713 \U0001F600", "h\u00e9llo \u2713 \U0001F600 10 9"},
      {"h\u00e9llo \u2713 \U0001F601", "h\u00e9llo \u2713 \U0001F601 10 9"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      Fixture f(bundle(c.text));
      for (Mode mode : {Mode::Streamed, Mode::Buffered}) {
        auto a = answer(f, mode, get());
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        EXPECT_EQ(a.value().body, c.expected) << name(mode) << " round " << round;
      }
    }
  }
}

TEST(WorkerStreaming, ReadableStreamBodyInOrder) {
  Fixture f(
      "function handleRequest() {\n"
      "  const enc = new TextEncoder();\n"
      "  return new Response(new ReadableStream({start(c) {\n"
      "    c.enqueue(enc.encode('a')); c.enqueue(enc.encode('bb')); c.enqueue(enc.encode('ccc'));"
      " c.close(); }}), {headers: [['set-cookie', 's=1'], ['set-cookie', 't=2']]});\n"
      "}\n");
  auto resp = f.request(get());
  ASSERT_TRUE(resp.ok()) << resp.error().to_string();
  EXPECT_EQ(resp.value().status, 200);
  EXPECT_EQ(f.body(resp.value()), (std::vector<std::string>{"a", "bb", "ccc"}));
  std::vector<std::string> cookies;
  for (const auto& [n, v] : resp.value().headers)
    if (n == "set-cookie") cookies.push_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"s=1", "t=2"}));
}

// More chunks than the channel holds: the writes that find it full must queue, not hang.
TEST(WorkerStreaming, FortyChunksToASlowConsumerOnAnotherThread) {
  Fixture f(
      "function handleRequest() {\n"
      "  let i = 0; const enc = new TextEncoder();\n"
      "  return new Response(new ReadableStream({pull(c) {\n"
      "    if (i === 40) { c.close(); return; } c.enqueue(enc.encode(String(i++) + ',')); }}));\n"
      "}\n");
  auto resp = f.request(get());
  ASSERT_TRUE(resp.ok()) << resp.error().to_string();
  auto receiver = std::move(resp.value().body);
  std::atomic<bool> done{false};
  std::string got;
  std::thread consumer([&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> common::async::Task<void> {
          boost::asio::steady_timer t(io);
          while (auto c = co_await receiver.recv()) {
            got.append(c->begin(), c->end());
            t.expires_after(std::chrono::milliseconds(2));
            co_await t.async_wait(boost::asio::use_awaitable);
          }
          done = true;
        },
        [](std::exception_ptr) {});
    io.run();
  });
  // Driven until the consumer has everything; a drive returns once only writes waiting for room
  // are left, so this turns as fast as the consumer reads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto drive = run(f.io, f.core->drive_once());
    EXPECT_TRUE(drive.ok()) << drive.error().to_string();
    if (!drive.ok()) break;
  }
  if (!done) {  // the stream's sending end goes with the isolate: the consumer then ends
    run_void(f.io, f.core->shutdown());
    f.core.reset();
  }
  consumer.join();
  EXPECT_TRUE(done);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(got, expected);
}

// An endless body whose client never reads: the writer waits for room instead of filling the
// heap, drive_once still returns, and dropping the receiver ends the writer and closes the stream.
TEST(WorkerStreaming, AClientThatStopsReadingStopsTheWriter) {
  Fixture f(
      "function handleRequest() {\n"
      "  const enc = new TextEncoder(); globalThis.__pulls = 0;\n"
      "  return new Response(new ReadableStream({pull(c) {\n"
      "    globalThis.__pulls++; c.enqueue(enc.encode('x')); }}));\n"
      "}\n");
  auto resp = f.request(get());
  ASSERT_TRUE(resp.ok()) << resp.error().to_string();
  EXPECT_EQ(resp.value().status, 200);
  auto pulls = [&] {
    auto n = f.core->runtime().execute_script_string("pulls.js", "String(globalThis.__pulls)");
    EXPECT_TRUE(n.ok());
    return std::stoi(n.ok() ? n.value() : "-1");
  };
  auto registry = runtime::ops::web_apis::ensure_registry(f.core->runtime().op_state());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(f.io, f.core->drive_once()).ok());
  EXPECT_EQ(resp.value().body.size(), runtime::ops::web_apis::StreamRegistry::k_channel_capacity);
  EXPECT_EQ(registry->waiting_writes(), 1u);
  const int stalled = pulls();
  EXPECT_LE(stalled, static_cast<int>(runtime::ops::web_apis::StreamRegistry::k_channel_capacity) + 2);
  ASSERT_TRUE(run(f.io, f.core->drive_once()).ok());
  EXPECT_EQ(pulls(), stalled);

  { auto gone = std::move(resp.value().body); }
  ASSERT_TRUE(run(f.io, f.core->drive_once()).ok());
  EXPECT_FALSE(registry->is_open(0));
  EXPECT_EQ(registry->waiting_writes(), 0u);
  run_void(f.io, resp.value().closed->notified());  // the script closed the stream
  const int ended = pulls();
  ASSERT_TRUE(run(f.io, f.core->drive_once()).ok());
  EXPECT_EQ(pulls(), ended);
  EXPECT_EQ(f.core->runtime().pending_ops(), 0u);
}

TEST(WorkerRequests, RequestReachesTheHandlerByteExactAndNothingSecretIsPrinted) {
  for (const Mode mode : {Mode::Streamed, Mode::Buffered}) {
    SCOPED_TRACE(name(mode));
    Fixture f(
        "async function handleRequest(req) {\n"
        "  const raw = await req.text();\n"
        "  return new Response(raw + '|' + req.headers.get('x-h') + '|' + location.href,"
        " {status: 201, headers: {'x-a': '1'}});\n"
        "}\n");
    const std::string tricky =
        "it's back\\slash \"quote\" line\nbreak \\n __ID__ __REQ__ sep\xE2\x80\xA8 gr\xC3\xBC\xC3\x9F"
        "e";
    // A header value never holds a line break (Headers refuses one, as HTTP does).
    std::string tricky_header = tricky;
    std::replace(tricky_header.begin(), tricky_header.end(), '\n', ' ');
    HttpRequest req{"POST",
                    "/rel?q=1",
                    {{"x-h", tricky_header}, {"host", "h.example"}, {"cookie", "sid=secret-cookie"}},
                    common::Json("secret-body " + tricky),
                    std::nullopt};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto resp = answer(f, mode, std::move(req));
    const std::string printed =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resp.ok()) << resp.error().to_string();
    EXPECT_EQ(resp.value().status, 201);
    EXPECT_EQ(resp.value().body,
              "secret-body " + tricky + "|" + tricky_header + "|https://h.example/rel?q=1");
    EXPECT_EQ(resp.value().headers, (std::vector<std::pair<std::string, std::string>>{{"x-a", "1"}}));
    EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
    EXPECT_EQ(f.core->request_count(), 1u);
  }
}

// A body written on a timer that never stops keeps the loop from going idle: each drive_once
// still returns after its budget, so the worker gets to its next command (a shutdown included).
TEST(WorkerStreaming, ADriveReturnsWhileTimersKeepFiring) {
  Fixture f(
      "function handleRequest() {\n"
      "  const enc = new TextEncoder();\n"
      "  return new Response(new ReadableStream({async start(c) {\n"
      "    for (;;) { c.enqueue(enc.encode('t')); await new Promise((r) => setTimeout(r, 2)); }\n"
      "  }}));\n"
      "}\n");
  auto resp = f.request(get());
  ASSERT_TRUE(resp.ok()) << resp.error().to_string();
  std::size_t chunks = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(f.io, f.core->drive_once()).ok());
    while (resp.value().body.try_recv()) ++chunks;
  }
  EXPECT_GT(chunks, 0u);
  EXPECT_GT(f.core->runtime().pending_ops(), 0u);  // the timer loop is still going
}

// What a handler's result becomes in each mode: plain objects (status, headers, body), Response
// objects, and results that are no response at all.
TEST(WorkerRequests, ResultTable) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Mode mode;
    const char* result;
    int status;
    const char* body;  // "<none>": no body
    Headers headers;
  } cases[] = {
      {Mode::Streamed, "({status: 404, body: 'nope'})", 404, "nope", {}},
      {Mode::Streamed, "({body: {a: [1, 2]}})", 200, "{\"a\":[1,2]}", {}},
      {Mode::Streamed, "({status: 204})", 204, "", {}},
      {Mode::Streamed, "({status: '404', headers: {'x-n': 5, 'x-s': 'v'}})", 200, "",
       {{"x-s", "v"}}},
      {Mode::Streamed, "({status: 70000})", 500, "", {}},
      // A failed handler: a short plain text, the reason only in the log.
      {Mode::Streamed, "undefined", 500, "Internal Server Error\n",
       {{"content-type", "text/plain; charset=utf-8"}}},
      {Mode::Streamed, "(() => { throw new Error('boom'); })()", 500, "Internal Server Error\n",
       {{"content-type", "text/plain; charset=utf-8"}}},
      {Mode::Buffered,
       "new Response('{\\n  \"a\": [1, 2]\\n}', {headers: {'content-type': 'application/json; "
       "charset=utf-8'}})",
       200, "{\"a\":[1,2]}", {{"content-type", "application/json; charset=utf-8"}}},
      {Mode::Buffered,
       "new Response('not json', {status: 201, headers: {'content-type': 'application/json'}})",
       201, "not json", {{"content-type", "application/json"}}},
      {Mode::Buffered, "new Response('', {headers: {'content-type': 'application/json'}})", 200,
       "null", {{"content-type", "application/json"}}},
      {Mode::Buffered, "new Response('hi', {headers: [['set-cookie', 'a=1'], ['set-cookie', 'b=2']]})",
       200, "hi", {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}},
      {Mode::Buffered, "({status: 201, headers: {'x-s': 'v', 'x-n': 5}, body: {a: [1, 'b']}})", 201,
       "{\"a\":[1,\"b\"]}", {{"x-s", "v"}}},
      {Mode::Buffered, "({body: 'plain'})", 200, "plain", {}},
      {Mode::Buffered, "({status: 404.5})", 500, "<none>", {}},
      {Mode::Buffered, "({status: 70000})", 500, "<none>", {}},
      {Mode::Buffered, "({status: '404', body: 7})", 200, "<none>", {}},
      {Mode::Buffered, "'just a string'", 200, "<none>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.mode)) + " " + c.result);
    Fixture f(std::string("async function handleRequest() { return ") + c.result + "; }");
    auto resp = answer(f, c.mode, get());
    ASSERT_TRUE(resp.ok()) << resp.error().to_string();
    EXPECT_EQ(resp.value().status, c.status);
    EXPECT_EQ(resp.value().body, c.body);
    EXPECT_EQ(resp.value().headers, c.headers);
  }
}

// Without a bundle nothing runs; a handler that never settles is an error, never the earlier
// request's response.
TEST(WorkerRequests, NoBundleOrANeverSettlingHandlerIsAnError) {
  const struct {
    Mode mode;
    const char* never_settled;  // the error's start
  } cases[] = {
      {Mode::Streamed, "Request execution failed: Failed to deserialize streaming response: "},
      {Mode::Buffered, "Request execution failed: Failed to deserialize response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.mode));
    Fixture empty("");
    auto refused = answer(empty, c.mode, get());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), runtime::types::RuntimeErrorKind::InvalidBundle);
    EXPECT_EQ(empty.core->request_count(), 0u);

    Fixture f(
        "let n = 0;\n"
        "function handleRequest() { return n++ === 0 ? {status: 201} : new Promise(() => {}); }\n");
    auto first = answer(f, c.mode, get());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value().status, 201);
    auto second = answer(f, c.mode, get());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string().rfind(c.never_settled, 0), 0u)
        << second.error().to_string();
  }
}

// A handler failure, or no result at all, is a 500 with the JSON error body (not an error).
TEST(WorkerBuffered, FailuresGiveTheJsonErrorBody) {
  const struct {
    const char* handler;
    const char* message;
  } cases[] = {
      {"async function handleRequest() { throw new TypeError('boom'); }", "boom"},
      {"function handleRequest() { return undefined; }", "handleRequest returned no response"},
      {"function handleRequest() { return Promise.reject(new Error('late')); }", "late"},
  };
  for (const auto& c : cases) {
    Fixture f(c.handler);
    auto resp = answer(f, Mode::Buffered, get("http://127.0.0.1:3000/fail?x=1"));
    ASSERT_TRUE(resp.ok()) << c.handler << ": " << resp.error().to_string();
    EXPECT_EQ(resp.value().status, 500) << c.handler;
    EXPECT_EQ(resp.value().headers,
              (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
    auto body = common::parse_json(resp.value().body);
    ASSERT_TRUE(body.ok()) << resp.value().body;
    EXPECT_EQ((*body)["error"], "Internal Server Error");
    EXPECT_EQ((*body)["message"], c.message);
    EXPECT_EQ((*body)["details"]["request"]["method"], "GET");
    EXPECT_EQ((*body)["details"]["request"]["url"], "http://127.0.0.1:3000/fail?x=1");
    EXPECT_EQ((*body)["details"]["request"]["hasHeaders"], true);
  }
}

TEST(WorkerBuffered, RawBodyAndEmptyBodyBranches) {
  Fixture f(
      "async function handleRequest(req) {\n"
      "  return {body: (req instanceof Request) + ':' + (req.body === null) + ':' +"
      " JSON.stringify(await req.text())};\n"
      "}\n");
  const struct {
    std::optional<common::Json> body;
    std::optional<runtime::types::Bytes> raw;
    const char* expected;
  } cases[] = {
      {std::nullopt, runtime::types::Bytes{}, "true:false:\"\""},
      {common::Json(""), std::nullopt, "true:true:\"\""},
      {std::nullopt, runtime::types::Bytes{'a', 0, 'b'}, "true:false:\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    auto resp = answer(f, Mode::Buffered, HttpRequest{"POST", "http://x.example/", {}, c.body, c.raw});
    ASSERT_TRUE(resp.ok()) << resp.error().to_string();
    EXPECT_EQ(resp.value().body, c.expected);
  }
}

// A handler that never returns control is stopped at the wall limit, whether it spins while the
// driver starts it or later in the event loop; the isolate serves the next request.
TEST(WorkerBuffered, RunawayHandlerIsStoppedAndTheWorkerServesOn) {
  auto p = policy();
  p.termination.wall_time_limit_ms = 200;
  p.termination.runaway_limit_ms = 400;
  const struct {
    const char* spin;
    const char* error;
  } cases[] = {
      {"while (true) {}", "Worker timeout after "},
      {"await new Promise((r) => setTimeout(r, 1)); while (true) {}", "Worker timeout after "},
  };
  for (const auto& c : cases) {
    Fixture f(std::string("let n = 0;\nasync function handleRequest() {\n"
                          "  if (n++ === 0) { ") + c.spin + " }\n  return {body: 'ok'};\n}\n",
              p);
    auto stuck = answer(f, Mode::Buffered, get());
    ASSERT_FALSE(stuck.ok()) << c.spin;
    EXPECT_EQ(stuck.error().to_string().rfind(c.error, 0), 0u) << stuck.error().to_string();
    auto next = answer(f, Mode::Buffered, get());
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(next.value().body, "ok");
  }
}

TEST(WorkerSnapshot, AnswersWithoutLoadBundleWithAndWithoutServices) {
  auto bytes = runtime::snapshot::create_snapshot(
      "function handleRequest(req) { return {body: 'snap ' + (typeof platform)}; }", {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto blob = std::make_shared<const runtime::snapshot::SnapshotBytes>(std::move(bytes).value());
  auto fake = std::make_shared<runtime::testing::FakePlatformServices>();
  for (bool with_services : {false, true}) {
    boost::asio::io_context io;
    auto w = WorkerCore::new_from_snapshot("t1", blob, with_services ? fake : nullptr, policy(), &io);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    auto core = std::move(w).value();
    EXPECT_TRUE(core->bundle_loaded());
    auto resp = run(io, core->execute_request_streaming(get()));
    ASSERT_TRUE(resp.ok()) << resp.error().to_string();
    std::string body;
    while (auto c = resp.value().body.try_recv()) body.append(c->begin(), c->end());
    EXPECT_EQ(body, with_services ? "snap object" : "snap undefined");
    run_void(io, core->shutdown());
  }
  std::vector<std::uint8_t> damaged(*blob);
  damaged[damaged.size() / 3] ^= 0x01;
  auto refused = WorkerCore::new_from_snapshot(
      "t1", std::make_shared<const std::vector<std::uint8_t>>(std::move(damaged)), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().rfind("Worker creation failed: invalid startup snapshot", 0),
            0u);
}

}  // namespace
