// The development platform server's core over real loopback connections: the router's refusal
// table (unknown paths, methods, undecodable parameters, content types, body shapes and the 2 MiB
// limit), exposure rules (loopback origins and hosts only), the tenant rule, "/health" and
// "/api/tenant", start-up on a taken port, and log lines that cannot be forged.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "dev_server/tests/dev_server_fixture.hpp"

namespace dev_server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CurlClient;
using testing::CurlReply;
using testing::CurlRequest;
using testing::DevServerTest;
using testing::RunningDevServer;

// One row of the refusal table. A body of nullopt sends none, and headers are whole lines in
// curl's own notation.
struct RefusalCase {
  const char* name;
  const char* method;
  std::string path;
  std::optional<std::string> body;
  std::vector<std::string> headers;
  long status;
};

TEST_F(DevServerTest, RouterRefusals) {
  const std::string big_prefix = R"({"prefix":")";
  // Builds a valid JSON object of exactly `total` bytes. The opening text takes 11 and the closing
  // quote and brace 2, so 2,097,152 needs 2,097,139 letters. A total below 13 would wrap the
  // unsigned subtraction.
  const auto padded = [&](std::size_t total) {
    return big_prefix + std::string(total - big_prefix.size() - 2, 'a') + "\"}";
  };
  // The statuses separate the stages: 404 for a path that matches no route, 405 for a known path
  // with another method, 400 for a parameter or body that cannot be decoded, 415 for the content
  // type, 422 for valid JSON of the wrong shape, 413 for size. "Content-Type:" with nothing after
  // the colon makes curl leave the header out.
  const std::vector<RefusalCase> cases = {
      {"unknown path", "GET", "/api/nothing", std::nullopt, {}, 404},
      {"POST /health", "POST", "/health", std::string("{}"), {"Content-Type: application/json"}, 405},
      {"GET upload", "GET", "/api/kv", std::nullopt, {}, 404},
      {"undecodable key", "GET", "/api/kv/ns/%FF", std::nullopt, {}, 400},
      {"bad escape", "GET", "/api/kv/ns/%G1", std::nullopt, {}, 400},
      {"no content type", "PUT", "/api/kv/ns/k", std::string("1"), {"Content-Type:"}, 415},
      {"text content type", "PUT", "/api/kv/ns/k", std::string("1"), {"Content-Type: text/plain"}, 415},
      {"not JSON", "PUT", "/api/kv/ns/k", std::string("{"), {"Content-Type: application/json"}, 400},
      {"limit -1", "POST", "/api/kv/ns", std::string(R"({"limit":-1})"), {"Content-Type: application/json"}, 422},
      {"limit 1.5", "POST", "/api/kv/ns", std::string(R"({"limit":1.5})"), {"Content-Type: application/json"}, 422},
      {"limit text", "POST", "/api/kv/ns", std::string(R"({"limit":"5"})"), {"Content-Type: application/json"}, 422},
      {"repeated member", "POST", "/api/kv/ns", std::string(R"({"limit":1,"limit":2})"),
       {"Content-Type: application/json"}, 422},
      {"short array", "POST", "/api/kv/ns", std::string(R"(["a",1])"), {"Content-Type: application/json"}, 422},
      {"not a record", "POST", "/api/kv/ns", std::string("5"), {"Content-Type: application/json"}, 422},
      {"2 MiB + 1", "POST", "/api/kv/ns", padded(2'097'153), {"Content-Type: application/json"}, 413},
  };
  for (const auto& c : cases) {
    auto reply = client_.send({c.method, c.path, c.headers, c.body, {}, nullptr});
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.error << reply.body;
    // 404 and 405 are left out of the content type check; the unknown path's reply has an empty
    // body, as asserted after the loop.
    if (c.status >= 400 && c.status != 404 && c.status != 405) {
      EXPECT_THAT(reply.header("content-type"), StartsWith("text/plain")) << c.name;
    }
  }
  // Exactly 2 MiB passes the size check and reaches the handler.
  auto fits = client_.json("POST", "/api/kv/ns", padded(2'097'152));
  // One byte less than the refused row above, so the two together pin the limit to the byte.
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(client_.get("/api/nothing").body, "");
  // Arrays of the record's members in order are a record too.
  auto positional = client_.json("POST", "/api/kv/ns", R"([null, 0, null])");
  // Null stands for "not given", and 0 is a valid limit, unlike the -1 refused above.
  EXPECT_EQ(positional.status, 200) << positional.body;
}

// The path has to be split before its segments are decoded. Decoding first would turn "a%2Fb" into
// two segments, and the namespace and key route would no longer match. The listing shows the
// decoded name.
TEST_F(DevServerTest, PercentEncodedSlashIsPartOfTheKey) {
  ASSERT_EQ(client_.json("PUT", "/api/kv/ns/a%2Fb", R"("v")").status, 200);
  auto listed = client_.json("POST", "/api/kv/ns", "{}");
  EXPECT_EQ(listed.json()["result"][0]["name"], "a/b");
  EXPECT_EQ(client_.get("/api/kv/ns/a%2Fb").body, R"("v")");
}

TEST_F(DevServerTest, ExposureIsLoopbackOnly) {
  auto preflight = [&](const std::string& origin) {
    return client_.send({"OPTIONS", "/api/kv/ns/k",
                         {"Origin: " + origin, "Access-Control-Request-Method: PUT",
                          "Access-Control-Request-Headers: x-tenant-id"},
                         std::nullopt, {}, nullptr});
  };
  // Any port and either scheme pass, and the host is compared without regard to case. The reply
  // repeats the origin exactly as sent, capitals included.
  for (const char* origin : {"http://localhost:5173", "http://127.0.0.1:3000", "http://[::1]:8080",
                             "https://LOCALHOST"}) {
    auto ok = preflight(origin);
    EXPECT_EQ(ok.status, 200) << origin;
    EXPECT_EQ(ok.header("access-control-allow-origin"), origin);
    EXPECT_EQ(ok.header("access-control-allow-methods"), "*");
    EXPECT_EQ(ok.header("access-control-allow-headers"), "*");
    // The reply depends on the Origin header, so caches must keep the answers for different
    // origins apart.
    EXPECT_EQ(ok.header("vary"), "origin");
  }
  // Near misses: loopback names that are only the start of a longer host, the literal "null", an
  // origin with a path after the port, and a scheme with no host. A check by prefix would let some
  // of these through.
  for (const char* origin : {"https://evil.example", "http://localhost.evil.example", "null",
                             "http://127.0.0.1.evil.example:80", "http://localhost:5173/x", "file://"}) {
    auto refused = preflight(origin);
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_FALSE(refused.has_header("access-control-allow-origin")) << origin;
  }
  // A simple cross-site request is refused before it can write anything.
  auto write = client_.send({"PUT", "/api/kv/ns/k", {"Origin: https://evil.example", "Content-Type: application/json"},
                             std::string("1"), {}, nullptr});
  EXPECT_EQ(write.status, 403);
  // The 404 proves that the refused PUT stored nothing; its status alone would not show that.
  EXPECT_EQ(client_.get("/api/kv/ns/k").status, 404);
  // Same-machine pages read replies; a request without Origin carries none of these headers.
  auto page = client_.get("/health", {"Origin: http://localhost:5173"});
  EXPECT_EQ(page.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_FALSE(client_.get("/health").has_header("access-control-allow-origin"));
  // DNS rebinding: a page of another site names its own host.
  EXPECT_EQ(client_.get("/health", {"Host: evil.example"}).status, 403);
  // The right port does not help a foreign host name.
  EXPECT_EQ(client_.get("/health", {"Host: evil.example:" + std::to_string(server_.port())}).status, 403);
  EXPECT_EQ(client_.get("/health", {"Host: localhost:" + std::to_string(server_.port())}).status, 200);
  // A Host without a port is accepted too, brackets and all.
  EXPECT_EQ(client_.get("/health", {"Host: [::1]"}).status, 200);
}

TEST_F(DevServerTest, HealthIsByteExact) {
  // The second round adds a tenant and an Accept header to show that neither changes the reply.
  for (std::vector<std::string> headers : {std::vector<std::string>{}, {"x-tenant-id: acme", "Accept: text/html"}}) {
    auto reply = client_.get("/health", headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"healthy","service":"brisendal-dev-server","version":"0.1.0"})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
}

TEST_F(DevServerTest, ListensOnBothLoopbackAddresses) {
  CurlClient v6(server_.port(), "[::1]");
  auto reply = v6.get("/health");
  // Only a failed connect skips the test. Another curl failure goes on to the status check and
  // fails there.
  if (reply.code == CURLE_COULDNT_CONNECT) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(reply.status, 200);
}

TEST_F(DevServerTest, TenantRule) {
  struct Case {
    std::vector<std::string> headers;
    std::string tenant;
  };
  // "x-tenant-id;" with a semicolon is curl's notation for a header sent with an empty value,
  // which differs from a missing one: it yields the empty tenant, not "dev-tenant". A tab inside
  // the value is kept.
  const std::vector<Case> cases = {
      {{}, "dev-tenant"},
      {{"x-tenant-id: acme"}, "acme"},
      {{"X-Tenant-Id: dev-tenant"}, "dev-tenant"},
      {{"x-tenant-id;"}, ""},
      {{"x-tenant-id: a\tb"}, "a\tb"},
  };
  for (const auto& c : cases) {
    auto reply = client_.get("/api/tenant", c.headers);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["tenant_id"], c.tenant);
    // The tenant differs from row to row, so the comparison starts behind it and fixes the rest of
    // the body byte for byte, member order included.
    EXPECT_EQ(reply.body.substr(reply.body.find(",\"environment\"")),
              R"(,"environment":"development","features":{"kv":true,"database":true,"storage":true,"queue":false}})");
  }
  // A tenant id that is not ASCII text names no tenant, the development one least of all.
  for (std::string bad : {std::string("x-tenant-id: caf\xc3\xa9"), std::string("x-tenant-id: \x80")}) {
    auto reply = client_.get("/api/tenant", {bad});
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_THAT(reply.json()["error"].get<std::string>(), HasSubstr("Invalid tenant id")) << bad;
  }
}

// The order matters: acme has to miss the entry before it writes its own under the same namespace
// and key, and both values are read back afterwards to show that neither write replaced the other.
TEST_F(DevServerTest, TenantsShareOrSeparateEntries) {
  ASSERT_EQ(client_.json("PUT", "/api/kv/ns/k", R"("dev")").status, 200);
  EXPECT_EQ(client_.get("/api/kv/ns/k", {"x-tenant-id: dev-tenant"}).body, R"("dev")");
  EXPECT_EQ(client_.get("/api/kv/ns/k", {"x-tenant-id: acme"}).status, 404);
  ASSERT_EQ(client_.json("PUT", "/api/kv/ns/k", R"("acme")", {"x-tenant-id: acme"}).status, 200);
  EXPECT_EQ(client_.get("/api/kv/ns/k").body, R"("dev")");
  EXPECT_EQ(client_.get("/api/kv/ns/k", {"x-tenant-id: acme"}).body, R"("acme")");
  // Names that cannot be a tenant are refused by the tenant rule below the route.
  for (std::string bad : {std::string("x-tenant-id;"), std::string("x-tenant-id: ../x"), std::string("x-tenant-id: .."),
                          std::string("x-tenant-id: a/b"), std::string("x-tenant-id: a\\b")}) {
    auto reply = client_.get("/api/kv/ns/k", {bad});
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_THAT(reply.json()["error"].get<std::string>(), HasSubstr("Invalid tenant id")) << bad;
  }
  // Nor is a byte above 0x7E the development tenant: refused too.
  for (const char* path : {"/api/kv/ns/k", "/api/storage"}) {
    auto reply = client_.get(path, {"x-tenant-id: \x80"});
    EXPECT_EQ(reply.status, 400) << path;
    // The development tenant holds the value "dev" at this point, so finding it in the body would
    // mean that the bad header had fallen back to that tenant.
    EXPECT_EQ(reply.body.find("\"dev\""), std::string::npos) << path;
  }
}

TEST_F(DevServerTest, LoggedNamesCannotForgeLines) {
  auto& capture = capture_;
  // "%0A" decodes to a line feed inside the key. Logged raw, it would start a second line that
  // looks like a real "KV GET" entry.
  client_.get("/api/kv/ns/a%0AKV%20GET:%20forged");
  client_.get("/api/kv/ns/x", {"x-tenant-id: t\tz"});
  for (const auto& line : capture.sink().messages()) {
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
  }
  // The line feed appears as the four characters \x0a, so the forged text stays on the line of the
  // request that sent it.
  EXPECT_TRUE(capture.sink().contains("KV GET: tenant=dev-tenant, namespace=ns, key=a\\x0aKV GET: forged"));
}

TEST(DevServerStart, SecondServerOnTheSamePortFails) {
  common::testing::TempDir dir;
  RunningDevServer first(dir.path());
  common::async::MultiThreadScheduler sched(2);
  StartOptions options;
  options.port = first.port();
  // Same project directory as the first server. The expected "in use" text shows that the start
  // gets past the services and fails at the bind.
  options.project_dir = dir.path();
  // The lambda captures by reference and is a coroutine, which works because block_on finishes
  // within the same full expression, while the temporary closure still exists.
  auto result = common::async::block_on(sched.executor(), [&]() -> common::async::Task<ServerResult> {
    auto rx = spawn_server(co_await boost::asio::this_coro::executor, options);
    auto got = co_await rx.recv();
    // An empty receive means that the task ended without sending a result; it becomes an error
    // whose text does not match the expected one.
    if (!got) co_return common::Err(common::ErrorValue("dropped"));
    co_return std::move(*got);
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), HasSubstr("in use"));
  CurlClient client(first.port());
  // The failed start must leave the running server untouched.
  EXPECT_EQ(client.get("/health").status, 200);
}

TEST(DevServerStart, ServicesThatCannotBeCreatedBindNothing) {
  common::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "brisendal.db");  // a directory where the file goes
  common::log::CaptureGuard capture(spdlog::level::info);
  common::async::MultiThreadScheduler sched(2);
  StartOptions options;
  options.port = 0;
  options.project_dir = dir.path();
  // Returns only because the start fails; had the services been created, start_server would serve
  // on and block_on would never come back.
  auto result = common::async::block_on(sched.executor(), start_server(options));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), StartsWith("Failed to create platform services: "));
  // The address line is logged at info level after the bind, so its absence from this info capture
  // shows that the start never got that far.
  EXPECT_FALSE(capture.sink().contains("listening"));
}

TEST(DevServerStart, SpawnedServerReportsItsPortAndServes) {
  common::testing::TempDir dir;
  common::async::MultiThreadScheduler sched(2);
  std::promise<std::uint16_t> bound;
  StartOptions options;
  options.port = 0;
  options.project_dir = dir.path();
  // Called on a scheduler thread, while the test thread waits on the future below. With port 0
  // this is how the test learns which port was taken.
  options.on_listening = [&](std::uint16_t port) { bound.set_value(port); };
  // The receiver is kept but not awaited: a server that started well sends no result while it
  // runs.
  auto rx = spawn_server(sched.executor(), options);
  auto port = bound.get_future().get();
  CurlClient client(port);
  EXPECT_EQ(client.get("/health").status, 200);
  // Shows that the database file was created inside the given project directory, not the working
  // directory.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "brisendal.db"));
}

}  // namespace
}  // namespace dev_server
