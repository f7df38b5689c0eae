// The request service end to end over a temporary build directory, served through the HTTP layer
// on loopback: prerendered pages and assets with their headers, 404 for excluded paths, a dynamic
// route streamed from a fresh isolate, function routes with and without their bundle, and the
// tenant served again after its requests ran into the memory and time limits, a bundle that fails
// to load ahead of its request, and a client that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/wait_until.hpp"
#include "common/tests/http_test_util.hpp"
#include "request_service/service.hpp"

namespace {

using common::async::Task;
using request_service::service::BrisendalService;

constexpr const char* k_manifest = R"({
  "version": 2,
  "runtime": "brisendal",
  "entrypoint": "server.js",
  "static": "static",
  "routing": {
    "prerendered": ["/"],
    "assets": ["/_app/immutable/app.js"],
    "dynamic": {},
    "functions": []
  },
  "routes": {"include": ["/*"], "exclude": ["/private/*"]},
  "env": {"prefix": "PUBLIC_"},
  "features": {"ssr": true, "prerendering": true, "polyfill": false, "streaming": true, "compression": false},
  "metadata": {},
  "functions": {
    "enabled": true,
    "bundle": "functions.js",
    "routes": [{"path": "/api/hello", "name": "hello", "methods": ["GET"]}],
    "metadata": {"count": 1, "buildTime": "2026-01-01T00:00:00Z"}
  }
})";

constexpr const char* k_server =
    "async function handleRequest(req) {\n"
    "  const enc = new TextEncoder();\n"
    "  const path = new URL(req.url).pathname;\n"
    "  return new Response(new ReadableStream({async start(c) {\n"
    "    c.enqueue(enc.encode('dynamic ' + path));\n"
    "    await new Promise((r) => setTimeout(r, 5));\n"
    "    c.enqueue(enc.encode(' done')); c.close();\n"
    "  }}), {headers: {'content-type': 'text/plain'}});\n"
    "}\n";

constexpr const char* k_functions =
    "function handleRequest(req) { return new Response('function ' + new URL(req.url).pathname); }\n";

// A build directory: manifest, a prerendered page, an immutable asset and both bundles.
class BuildDir : public common::testing::TempDir {
 public:
  BuildDir() {
    std::filesystem::create_directories(path() / "static/_app/immutable");
    write("manifest.json", k_manifest);
    write("static/index.html", "<h1>home</h1>");
    write("static/_app/immutable/app.js", "console.log(1)");
    write("server.js", k_server);
    write("functions.js", k_functions);
  }
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // The service over the build directory behind a test HTTP server with `options`.
  void start(site::config::ServerConfig config = {},
             common::http::ServerOptions options = {}) {
    config.storage.value = site::config::StorageBackend::Local{dir_.path().string()};
    common::async::MultiThreadScheduler setup(1);
    auto built = common::async::block_on(setup.executor(), BrisendalService::create(config));
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    if (server_) TearDown();
    service_ = std::move(built).value();
    common::http::Router router;
    router.fallback([service = service_](common::http::Request& request) -> Task<common::http::Reply> {
      request_service::context::RequestContext context;
      context.tenant_context = platform::tenant::TenantContext::development();
      context.manifest = service->manifest;
      context.request_id = request_service::context::next_request_id();
      auto reply = co_await service->handle_request(request, std::move(context));
      if (!reply.ok()) co_return common::http::Reply::text(500, reply.error().to_string());
      co_return std::move(reply).value();
    });
    server_ = std::make_unique<http_test::TestServer>(std::move(router), std::move(options));
  }

  // Closes the connections, then waits for the isolates they started: their threads report to the
  // server's scheduler, which goes with the server.
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    EXPECT_TRUE(common::async::block_on(server_->scheduler().executor(), service_->wait_idle(std::chrono::seconds(30))));
    server_.reset();
  }

  http_test::Response get(const std::string& target) {
    http_test::Client client(server_->port());
    return client.request(http_test::get(target));
  }

  // True once no admission place is lost: every place is free or held by an isolate prepared
  // ahead, and nobody waits; with `prepared`, once at least that many isolates are prepared.
  bool places_settle(std::size_t prepared = 0) {
    return common::testing::wait_until([&] {
      const auto& admission = *service_->admission;
      const std::size_t ready = service_->runtime_pool->ready->ready_count();
      return ready >= prepared && admission.waiting() == 0 &&
             admission.available() + ready == admission.config().max_running;
    });
  }

  BuildDir dir_;
  BrisendalService::Ptr service_;
  std::unique_ptr<http_test::TestServer> server_;
};

TEST_F(Service, AnswersPagesAssetsNotFoundDynamicAndFunctionRoutes) {
  auto home = get("/");
  EXPECT_EQ(home.result_int(), 200);
  EXPECT_EQ(home.body(), "<h1>home</h1>");
  EXPECT_FALSE(home[boost::beast::http::field::etag].empty());
  EXPECT_FALSE(home[boost::beast::http::field::cache_control].empty());

  auto asset = get("/_app/immutable/app.js");
  EXPECT_EQ(asset.result_int(), 200);
  EXPECT_EQ(asset.body(), "console.log(1)");
  EXPECT_NE(asset[boost::beast::http::field::cache_control].find("immutable"), std::string::npos);

  auto excluded = get("/private/x");
  EXPECT_EQ(excluded.result_int(), 404);
  EXPECT_EQ(excluded.body(), "Not Found");

  auto dynamic = get("/blog/post?x=1");
  EXPECT_EQ(dynamic.result_int(), 200);
  EXPECT_EQ(dynamic.body(), "dynamic /blog/post done");

  auto function = get("/api/hello");
  EXPECT_EQ(function.result_int(), 200);
  EXPECT_EQ(function.body(), "function /api/hello");

  std::filesystem::remove(dir_.path() / "functions.js");
  auto missing = get("/api/hello");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_EQ(missing.body(), "Functions bundle not found");
}

TEST_F(Service, AServerBundleThatFailsAnswers500WithoutDetails) {
  dir_.write("server.js", "function handleRequest() { throw new Error('secret /etc/path'); }\n");
  auto reply = get("/boom");
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.body().find("secret"), std::string::npos);
}

// A configuration whose development tenant runs under these limits (nullopt: the default).
site::config::ServerConfig limited(std::optional<std::uint64_t> memory_mb,
                                                 std::optional<std::uint64_t> cpu_ms) {
  site::config::ServerConfig config;
  site::config::TenantPolicyOverride limits;
  limits.memory_limit_mb = memory_mb;
  limits.cpu_time_limit_ms = cpu_ms;
  config.tenant_policy.overrides["dev-tenant-001"] = limits;
  return config;
}

// Paths that run into the heap limit and the time limit; any other path is answered.
constexpr const char* k_hostile_paths =
    "function handleRequest(req) {\n"
    "  const path = new URL(req.url).pathname;\n"
    "  if (path === '/grow') { const a = []; for (;;) a.push(new Array(100000).fill(1.5)); }\n"
    "  if (path === '/spin') { for (;;) {} }\n"
    "  return new Response('fine ' + path);\n"
    "}\n";

TEST_F(Service, TheTenantIsServedAgainAfterItsRequestsHitTheMemoryAndTimeLimits) {
  dir_.write("server.js", k_hostile_paths);
  start(limited(64, 100));
  EXPECT_EQ(get("/warm").body(), "fine /warm");
  ASSERT_TRUE(places_settle(1));  // an isolate waits for the tenant's next request
  const struct {
    const char* path;
    unsigned status;
    const char* body;
  } requests[] = {{"/grow", 500, "Internal Server Error\n"}, {"/spin", 500, "Internal Server Error\n"}, {"/next", 200, "fine /next"}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    auto reply = get(r.path);
    EXPECT_EQ(reply.result_int(), r.status);
    EXPECT_EQ(reply.body(), r.body);
  }
  // Nothing of the failed requests holds a place, and isolates are prepared for the tenant again.
  EXPECT_TRUE(places_settle(1));
  EXPECT_GE(service_->runtime_pool->ready->taken_count(), 2u);
}

// A bundle that fails to load fails alike in the isolate prepared ahead: that failure costs no
// place, and the tenant's next request is still answered, by an isolate made for it on demand
// (the prepared one is never handed out, and no more are prepared until a request succeeds).
TEST_F(Service, ABundleThatFailsToLoadAheadOfItsRequestLeavesTheNextToOneMadeOnDemand) {
  const struct {
    const char* name;
    const char* bundle;
  } cases[] = {
      {"top-level throw", "throw new Error('not today');\nfunction handleRequest() {}\n"},
      {"top-level out of memory",
       "const held = []; for (;;) held.push(new Array(100000).fill(1.5));\n"
       "function handleRequest() {}\n"},
  };
  const std::string k_failed_preparation = "No isolate prepared ahead for tenant dev-tenant-001";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("server.js", c.bundle);
    start(limited(64, std::nullopt));
    // The request's own isolate and the one prepared while it runs both fail to load.
    ASSERT_GE(service_->admission->config().max_running, 2u) << "needs a place for the preparation";
    common::log::CaptureGuard capture(spdlog::level::debug);
    auto first = get("/x");
    EXPECT_EQ(first.result_int(), 500);
    EXPECT_EQ(first.body(), "Internal Server Error\n");
    ASSERT_TRUE(common::testing::wait_until([&] { return capture.sink().contains(k_failed_preparation); }));
    EXPECT_TRUE(places_settle());
    EXPECT_EQ(service_->runtime_pool->ready->ready_count(), 0u);
    // The next requests are answered by isolates made for them, and not one is taken ready.
    for (int i = 0; i < 2; ++i) {
      auto next = get("/x");
      EXPECT_EQ(next.result_int(), 500);
      EXPECT_EQ(next.body(), "Internal Server Error\n");
      EXPECT_TRUE(places_settle());
    }
    EXPECT_EQ(service_->runtime_pool->ready->taken_count(), 0u);
    EXPECT_EQ(service_->runtime_pool->ready->ready_count(), 0u);
    const auto messages = capture.sink().messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(k_failed_preparation) != std::string::npos; }),
              1)
        << "prepared again after failing";
    TearDown();
  }
}

// An endless body, produced as fast as the reader takes it.
constexpr const char* k_endless_body =
    "function handleRequest() {\n"
    "  const chunk = new Uint8Array(65536).fill(120);\n"
    "  return new Response(new ReadableStream({pull(c) { c.enqueue(chunk); }}));\n"
    "}\n";

TEST_F(Service, AClientThatStopsReadingIsDroppedAfterTheWriteTimeoutAndItsIsolateEnds) {
  common::http::ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(300);
  dir_.write("server.js", k_endless_body);
  start({}, options);
  http_test::Client stalled(server_->port());
  const int small = 4096;
  ::setsockopt(stalled.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.send(http_test::get("/endless"));
  char first[64];
  boost::system::error_code ec;
  stalled.reader().read_some(boost::asio::buffer(first), ec);  // the reply has begun
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(first, 12), "HTTP/1.1 200");
  // Others are served while it stalls; once the write timeout drops it, its isolate is shut down.
  EXPECT_EQ(get("/").body(), "<h1>home</h1>");
  EXPECT_TRUE(places_settle());
  // The server let go of it (the client's own end still holds what the kernel had queued).
  EXPECT_TRUE(common::testing::wait_until([&] { return server_->server().open_connections() == 0; }));
}

}  // namespace
