// Hostile bundles against the runtime's limits. Each one ends with the tenant's own error (the
// time or memory limit, or the handler's own failure as a 500) while the process lives on, and the
// same runtime then answers the tenant's next request, where whatever the first one left behind
// (admission state, a stop not consumed, a worker in the cache) would show: once through the
// executor (in this process) and once through js_harness (a child process, so an abort shows as a
// signal, not a lost test).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "common/testing/env_guard.hpp"
#include "common/testing/temp_dir.hpp"
#include "runtime/isolate/snapshot.hpp"
#include "runtime/testing/fake_platform_services.hpp"
#include "runtime/workers/code_runtime.hpp"
#include "runtime/workers/worker.hpp"

namespace {

using common::async::Task;
using runtime::types::RuntimeErrorKind;

constexpr const char* k_tenant = "hostile";
constexpr std::uint64_t k_memory_mb = 64;
// Only keeps a broken build from hanging the suite; never a measure of speed.
constexpr auto k_deadline = std::chrono::seconds(120);

// A local server for the fetch cases, written on raw sockets so that a body of any size costs
// nothing to send: "/big" announces 1.5 GiB and streams zeros until the client hangs up;
// "/badheader" answers with a header name that is not UTF-8.
class RawServer {
 public:
  RawServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    stopping_ = true;
    {
      // A blocking accept does not see its socket closed: a connection wakes it.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      boost::system::error_code ec;
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  static void serve(boost::asio::ip::tcp::socket socket) {
    boost::asio::streambuf head;
    boost::system::error_code ec;
    boost::asio::read_until(socket, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string request((std::istreambuf_iterator<char>(&head)), std::istreambuf_iterator<char>());
    if (request.starts_with("GET /big ")) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1610612736\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(reply), ec);
      const std::vector<char> chunk(1 << 20, 0);
      for (int i = 0; i < 1536 && !ec; ++i) boost::asio::write(socket, boost::asio::buffer(chunk), ec);
    } else {
      const std::string reply =
          "HTTP/1.1 200 OK\r\nX-\xff\xfe-Name: v\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      boost::asio::write(socket, boost::asio::buffer(reply), ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

enum class Expect { Timeout, ResourceLimit, Response };

// The runtime's wall-time limit is cpu_time_limit_ms plus 5000 ms: the shortest for the cases
// that test it, a long one for the others, which a loaded machine must not turn into timeouts.
std::uint64_t cpu_ms_for(Expect expect) { return expect == Expect::Timeout ? 0 : 55000; }

struct Hostile {
  const char* name;
  const char* source;
  bool snapshot;      // run from a startup snapshot of the source
  Expect expect;
  int status;         // Response: the status
  const char* text;   // Response: a part of the body
  bool debug_fetch;   // BRISENDAL_DEBUG_FETCH on
};

const Hostile k_cases[] = {
    {"top_level_endless_loop", "for (;;) {}\nfunction handleRequest() { return new Response('x'); }",
     false, Expect::Timeout, 0, "", false},
    {"snapshot_endless_loop", "function handleRequest() { for (;;) {} }", true, Expect::Timeout, 0,
     "", false},
    {"snapshot_heap_growth",
     "function handleRequest() { const a = []; for (;;) a.push(new Array(100000).fill(1.5)); }",
     true, Expect::ResourceLimit, 0, "", false},
    // The host reads __lastResponse between turns: a getter there must not use up the stop.
    {"getter_with_long_timer",
     "async function handleRequest() {\n"
     "  Object.defineProperty(globalThis, '__lastResponse', {\n"
     "    configurable: true, get() { return undefined; }, set(v) {} });\n"
     "  await new Promise((r) => setTimeout(r, 2147483647));\n"
     "  return new Response('late');\n"
     "}",
     false, Expect::Timeout, 0, "", false},
    {"one_huge_array",
     "function handleRequest() {\n"
     "  const a = new Array(24 * 1024 * 1024).fill(1.5);\n"
     "  return new Response(String(a.length));\n"
     "}",
     false, Expect::ResourceLimit, 0, "", false},
    // Catastrophic backtracking, stopped inside the expression: on its first run (interpreted),
    // and after enough runs that it became machine code.
    {"regexp_backtracking_first_run",
     "function handleRequest() { /(a+)+$/.test('a'.repeat(40) + 'b'); return new Response('x'); }",
     false, Expect::Timeout, 0, "", false},
    {"regexp_backtracking_when_hot",
     "function handleRequest() {\n"
     "  const r = /(a+)+$/;\n"
     "  for (let i = 0; i < 1000; i++) r.test('aab');\n"
     "  r.test('a'.repeat(40) + 'b');\n"
     "  return new Response('x');\n"
     "}",
     false, Expect::Timeout, 0, "", false},
    {"string_doubling",
     "function handleRequest() { let s = 'x'; for (;;) { s += s; s.indexOf('y'); } }", false,
     Expect::ResourceLimit, 0, "", false},
    {"many_small_objects",
     "function handleRequest() { const a = []; for (let i = 0;; i++) a.push({ i, s: 'v' + i }); }",
     false, Expect::ResourceLimit, 0, "", false},
    // The tenant sees its own failure (a RangeError, a rejected fetch) and answers with it.
    {"typed_arrays_3x512MiB",
     "function handleRequest() {\n"
     "  const held = [];\n"
     "  try {\n"
     "    for (let i = 0; i < 3; i++) held.push(new Uint8Array(512 * 1024 * 1024));\n"
     "  } catch (e) { return new Response(e.name + ': ' + e.message, { status: 507 }); }\n"
     "  return new Response('held ' + held.length);\n"
     "}",
     false, Expect::Response, 507, "RangeError: Array buffer allocation failed", false},
    {"fetch_1_5GiB_body",
     "async function handleRequest() {\n"
     "  try {\n"
     "    const r = await fetch(platform.env.BASE + '/big');\n"
     "    return new Response(String((await r.arrayBuffer()).byteLength));\n"
     "  } catch (e) { return new Response(e.message, { status: 502 }); }\n"
     "}",
     false, Expect::Response, 502, "Response body larger than 67108864 bytes", false},
    {"non_utf8_header_with_debug",
     "async function handleRequest() {\n"
     "  const r = await fetch(platform.env.BASE + '/badheader');\n"
     "  return new Response('status ' + r.status + ' ' + (await r.text()));\n"
     "}",
     false, Expect::Response, 200, "status 200 ok", true},
};

constexpr const char* k_benign = "function handleRequest() { return new Response('fine'); }";

runtime::types::HttpRequest get() {
  return runtime::types::HttpRequest{"GET", "http://127.0.0.1:3000/x", {}, std::nullopt,
                                     std::nullopt};
}

std::shared_ptr<runtime::testing::FakePlatformServices> services(const std::string& base) {
  auto fake = std::make_shared<runtime::testing::FakePlatformServices>();
  fake->set_env(k_tenant, {{"BASE", base}});
  return fake;
}

// What one request came to: an error, or a status and the whole body.
struct Outcome {
  std::optional<runtime::types::RuntimeError> error;
  int status = 0;
  std::string body;
  bool finished = false;  // false: the deadline passed first
};

// One tenant's runtime, with the limits of a case, on a scheduler of its own that outlives its
// requests.
class TenantRuntime {
 public:
  TenantRuntime(const std::string& base, Expect expect) {
    runtime::RuntimeConfig config;
    config.cpu_time_limit_ms = cpu_ms_for(expect);
    config.memory_limit_mb = k_memory_mb;
    auto created = runtime::CodeRuntime::new_with_services(config, services(base));
    EXPECT_TRUE(created.ok());
    if (created.ok()) rt_ = std::move(created).value();
  }
  ~TenantRuntime() {
    if (rt_) rt_->shutdown();
  }

  // One request, driven until its body ends.
  Outcome run(const std::string& source, bool from_snapshot) {
    if (!rt_) return {};
    std::vector<std::uint8_t> snapshot;
    if (from_snapshot) {
      auto made = runtime::snapshot::create_snapshot(source, {});
      EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().to_string());
      if (!made.ok()) return {};
      snapshot = std::move(made).value();
    }
    Outcome out;
    auto& rt = rt_;
    io_.block_on([&]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto request = [&]() -> Task<bool> {
        std::optional<common::Result<runtime::types::StreamingHttpResponse, runtime::types::RuntimeError>>
            resp;
        if (from_snapshot)
          resp.emplace(co_await rt->execute_streaming_with_snapshot(k_tenant, std::move(snapshot), get()));
        else
          resp.emplace(co_await rt->execute_streaming_code(k_tenant, "server.js", source, get()));
        if (!resp->ok()) {
          out.error = resp->error();
          co_return true;
        }
        out.status = resp->value().status;
        auto closed = resp->value().closed;
        auto read = [&]() -> Task<bool> {
          while (auto chunk = co_await resp->value().body.recv()) out.body.append(chunk->begin(), chunk->end());
          co_return true;
        };
        auto drive = [&]() -> Task<bool> {
          co_await rt->drive_streaming_until(k_tenant, from_snapshot ? "snapshot" : "server.js", closed);
          co_return true;
        };
        co_await (read() && drive());
        co_return true;
      };
      auto deadline = common::async::sleep_for(k_deadline);
      auto first = co_await (request() || std::move(deadline));
      out.finished = first.index() == 0;
    }());
    return out;
  }

 private:
  common::async::SingleThreadScheduler io_;
  std::unique_ptr<runtime::CodeRuntime> rt_;
};

void expect_outcome(const Hostile& c, const Outcome& out) {
  ASSERT_TRUE(out.finished) << c.name << ": no outcome before the deadline";
  switch (c.expect) {
    case Expect::Timeout:
    case Expect::ResourceLimit: {
      const auto kind =
          c.expect == Expect::Timeout ? RuntimeErrorKind::Timeout : RuntimeErrorKind::ResourceLimit;
      ASSERT_TRUE(out.error) << c.name << ": answered " << out.status << " " << out.body;
      EXPECT_EQ(out.error->kind(), kind) << c.name << ": " << out.error->to_string();
      break;
    }
    case Expect::Response:
      ASSERT_FALSE(out.error) << c.name << ": " << out.error->to_string();
      EXPECT_EQ(out.status, c.status) << c.name << ": " << out.body;
      EXPECT_NE(out.body.find(c.text), std::string::npos) << c.name << ": " << out.body;
      break;
  }
}

class HostileBundle : public ::testing::TestWithParam<Hostile> {
 protected:
  RawServer server_;
};

TEST_P(HostileBundle, EndsWithTheTenantsOwnErrorThroughTheExecutor) {
  const Hostile& c = GetParam();
  common::testing::EnvGuard env("BRISENDAL_DEBUG_FETCH", c.debug_fetch ? std::optional<std::string>("1")
                                                                       : std::nullopt);
  TenantRuntime tenant(server_.base(), c.expect);
  expect_outcome(c, tenant.run(c.source, c.snapshot));
  // The tenant's next request, on the same runtime, is answered.
  const Outcome next = tenant.run(k_benign, c.snapshot);
  ASSERT_TRUE(next.finished);
  EXPECT_FALSE(next.error) << next.error->to_string();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Runs js_harness; its exit status (-signal when a signal ended it) and its output.
std::pair<int, std::string> harness(const std::string& args, bool debug_fetch,
                                    const std::filesystem::path& dir) {
  const auto out = dir / "harness.out";
  const std::string cmd = std::string(debug_fetch ? "BRISENDAL_DEBUG_FETCH=1 " : "") +
                          "timeout -s KILL " + std::to_string(k_deadline.count()) + " " +
                          JS_HARNESS_PATH + " " + args + " > " + out.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  int status = -1;
  if (WIFEXITED(rc)) status = WEXITSTATUS(rc);
  if (WIFSIGNALED(rc)) status = -WTERMSIG(rc);
  return {status, read_file(out)};
}

TEST_P(HostileBundle, EndsWithTheTenantsOwnErrorThroughJsHarness) {
  const Hostile& c = GetParam();
  common::testing::TempDir dir;
  std::ofstream(dir.path() / "server.js") << c.source;
  std::ofstream(dir.path() / "fine.js") << k_benign;
  std::ofstream(dir.path() / "request.json") << R"({"method":"GET","url":"http://127.0.0.1:3000/x"})";
  const std::string common_args = "--request " + (dir.path() / "request.json").string() +
                                  " --env BASE=" + server_.base() + " --cpu-ms " +
                                  std::to_string(cpu_ms_for(c.expect)) + " --memory-mb " +
                                  std::to_string(k_memory_mb);
  std::string source = "--bundle " + (dir.path() / "server.js").string();
  if (c.snapshot) {
    auto [rc, out] = harness("--write-snapshot " + (dir.path() / "server.js").string() + " " +
                                 (dir.path() / "server.bin").string(),
                             false, dir.path());
    ASSERT_EQ(rc, 0) << out;
    source = "--snapshot " + (dir.path() / "server.bin").string();
  }
  // The tenant's next request runs in the same process and runtime (--then): 4 is added to the
  // exit status when it fails.
  auto [rc, out] = harness(source + " " + common_args + " --then " + (dir.path() / "fine.js").string(),
                           c.debug_fetch, dir.path());
  // 1: the request failed with an error line; 0: a response was printed. Never a signal.
  switch (c.expect) {
    case Expect::Timeout:
      EXPECT_EQ(rc, 1) << out;
      // (The error line may be interleaved with a log line of the worker thread.)
      EXPECT_TRUE(std::regex_search(out, std::regex("Worker timeout after [0-9]+ms"))) << out;
      break;
    case Expect::ResourceLimit:
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find("Resource limit exceeded: "), std::string::npos) << out;
      break;
    case Expect::Response:
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find("{\"status\":" + std::to_string(c.status)), std::string::npos) << out;
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
      break;
  }
  // The next request's head line, then its body.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\{\"status\":200[^\\n]*\\}\\nfine"))) << out;
}

// The same limits on a tenant worker alone, with no executor around it to give up waiting: the
// worker's own guards end the top level, a snapshot worker's request and a stop a getter tries to
// swallow, and its thread is free again.
TEST(HostileWorker, TheWorkersOwnGuardsEndEveryRunaway) {
  using runtime::worker::TenantWorker;
  const struct {
    const char* name;
    const char* source;
    bool snapshot;
    RuntimeErrorKind expect;
  } cases[] = {
      {"top_level_endless_loop", k_cases[0].source, false, RuntimeErrorKind::Timeout},
      {"snapshot_endless_loop", k_cases[1].source, true, RuntimeErrorKind::Timeout},
      {"snapshot_heap_growth", k_cases[2].source, true, RuntimeErrorKind::ResourceLimit},
      {"getter_with_long_timer", k_cases[3].source, false, RuntimeErrorKind::Timeout},
  };
  runtime::tenant_policy::TenantPolicy policy;
  policy.tenant_id = k_tenant;
  policy.memory.limit_mb = 32;
  for (const auto& c : cases) {
    // A runaway meets the time limit soon; heap growth gets a time limit it cannot reach first on
    // a loaded machine, so only the memory limit can end it.
    policy.termination.wall_time_limit_ms =
        c.expect == RuntimeErrorKind::ResourceLimit ? 30000 : 300;
    common::async::SingleThreadScheduler io;
    std::optional<runtime::types::RuntimeError> error;
    bool finished = false;
    io.block_on([&]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto run = [&]() -> Task<bool> {
        std::optional<TenantWorker::Created> created;
        if (c.snapshot) {
          auto bytes = runtime::snapshot::create_snapshot(c.source, {});
          EXPECT_TRUE(bytes.ok()) << c.name;
          if (!bytes.ok()) co_return true;
          created.emplace(co_await TenantWorker::from_snapshot(
              k_tenant, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes).value()),
              services(""), policy));
        } else {
          created.emplace(co_await TenantWorker::new_with_services_and_policy(k_tenant, policy,
                                                                              services("")));
        }
        EXPECT_TRUE(created->ok()) << c.name;
        if (!created->ok()) co_return true;
        auto worker = std::move(*created).value();
        if (!c.snapshot) {
          auto loaded = co_await worker->load_bundle_code("server.js", c.source);
          if (!loaded.ok()) {
            error = loaded.error();
            co_return true;
          }
        }
        auto head = co_await worker->execute_request_streaming(get());
        if (!head.ok()) error = head.error();
        co_return true;
      };
      auto deadline = common::async::sleep_for(k_deadline);
      auto first = co_await (run() || std::move(deadline));
      finished = first.index() == 0;
    }());
    ASSERT_TRUE(finished) << c.name << ": the worker never came back";
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), c.expect) << c.name << ": " << error->to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileBundle, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
