// The request service end to end over a temporary build directory, served through the HTTP layer
// on loopback: prerendered pages and assets with their headers, 404 for excluded paths, a dynamic
// route streamed from a fresh isolate, function routes with and without their bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.hpp"
#include "common/tests/http_test_util.hpp"
#include "server_integration/service.hpp"

namespace {

using common::async::Task;
using server_integration::service::BrisendalService;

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

// The body is streamed in two parts with a 5 ms timer between them, so the full text arrives only
// if the isolate keeps running after the handler has returned its Response. Using pathname drops
// the query: /blog/post?x=1 gives "dynamic /blog/post done".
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

// The "function " prefix differs from the "dynamic " of server.js, so a body shows which bundle
// answered.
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
  // Builds the service over the temporary directory, then puts it behind a router that has just a
  // fallback handler, so a path needs no registration to reach handle_request.
  void SetUp() override {
    server_integration::config::ServerConfig config;
    config.storage.value = server_integration::config::StorageBackend::Local{dir_.path().string()};
    // Used just to run create to its end; it is gone when SetUp returns, before the tests send
    // requests.
    common::async::MultiThreadScheduler setup(1);
    auto built = common::async::block_on(setup.executor(), BrisendalService::create(config));
    // A failure here leaves SetUp at once with server_ still null; TearDown runs all the same and
    // checks for that.
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    service_ = std::move(built).value();
    common::http::Router router;
    router.fallback([service = service_](common::http::Request& request) -> Task<common::http::Reply> {
      server_integration::context::RequestContext context;
      context.tenant_context = platform::tenant::TenantContext::development();
      context.manifest = service->manifest;
      context.request_id = server_integration::context::next_request_id();
      auto reply = co_await service->handle_request(request, std::move(context));
      if (!reply.ok()) co_return common::http::Reply::text(500, reply.error().to_string());
      co_return std::move(reply).value();
    });
    server_ = std::make_unique<http_test::TestServer>(std::move(router));
  }

  // Closes the connections, then waits for the isolates they started: their threads report to the
  // server's scheduler, which goes with the server.
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    // EXPECT rather than ASSERT: after a timeout the server must still be reset.
    EXPECT_TRUE(common::async::block_on(server_->scheduler().executor(), service_->wait_idle(std::chrono::seconds(30))));
    server_.reset();
  }

  http_test::Response get(const std::string& target) {
    http_test::Client client(server_->port());
    return client.request(http_test::get(target));
  }

  // Declared first so that it is destroyed last, after the server and the service that reads from
  // it.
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

  // The request just above already ran this bundle, so a 500 now shows that a function request
  // needs the file each time and not just once at start.
  std::filesystem::remove(dir_.path() / "functions.js");
  auto missing = get("/api/hello");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_EQ(missing.body(), "Functions bundle not found");
}

// SetUp has already built the service, so the replaced server.js takes effect only because the
// bundle is read after that. The thrown message holds "secret", which must stay out of the body.
TEST_F(Service, AServerBundleThatFailsAnswers500WithoutDetails) {
  dir_.write("server.js", "function handleRequest() { throw new Error('secret /etc/path'); }\n");
  auto reply = get("/boom");
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.body().find("secret"), std::string::npos);
}

}  // namespace
