// The preview's router and fallback handler over loopback with a real request service and real
// platform services: tenant choice (development, accepted, refused), request facts, timing and
// failure log lines, streamed bodies passed through, /health and the body limit.
#include "cli/commands/preview/request_handler.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/commands/preview/tests/build_fixture.hpp"
#include "common/log.hpp"
#include "common/tests/http_test_util.hpp"

namespace brisendal::commands::preview {
namespace {

namespace http = boost::beast::http;
using request_service::context::CredentialStore;

// Checks the preview's request handling at two levels. The extraction and tenant rules are called
// directly on requests built in memory, while the route tests send raw HTTP to a server that
// serve() starts from the fixture's state. That state is shared with the router and kept by the
// test, because stop() needs its service to wait for running isolates before the server goes. Log
// checks place a CaptureGuard before the request and then search the messages it collected. The
// tenant choice given to serve() decides whether a page request needs a credential.
TenantChoice production(std::vector<std::string> accepted, std::vector<std::string> premium = {}) {
  return TenantChoice{false, std::make_shared<const CredentialStore>(accepted, premium)};
}

// A request as the HTTP layer hands it over, for the extraction rules.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  explicit FakeRequest(const HeaderPairs& headers) {
    // Beast's insert() adds a field beside others of the same name, where set() would replace
    // them; the rows with repeated headers depend on that.
    for (const auto& [n, v] : headers) fields.insert(n, v);
  }
  common::http::Request request() {
    // 11 is Beast's notation for HTTP/1.1.
    return common::http::Request(http::verb::get, "GET", target, 11, fields, {}, nullptr);
  }
  http::fields fields;
  std::string target = "/docs?page=2";
};

TEST(PreviewRequestFacts, ClientAddressAndHeaders) {
  struct Row {
    std::string name;
    HeaderPairs headers;
    std::optional<std::string> client_ip;
  };
  // X-Forwarded-For takes precedence by being present, not by being usable: with the byte 0x80 in
  // it the result is empty, even though X-Real-IP holds a good address. A list comes back whole,
  // without being split at the comma, and of repeated headers the first one counts.
  const std::vector<Row> rows = {
      {"list kept whole", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"x-real-ip", "10.9.9.9"}}, "10.0.0.1, 10.0.0.2"},
      {"unusable forwarded-for does not fall back", {{"x-forwarded-for", "10.0.0.1\x80"}, {"x-real-ip", "10.9.9.9"}},
       std::nullopt},
      {"real ip alone", {{"X-Real-IP", "10.9.9.9"}}, "10.9.9.9"},
      {"first of repeated", {{"x-forwarded-for", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}}, "1.1.1.1"},
      {"neither", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    FakeRequest fake(row.headers);
    auto request = fake.request();
    EXPECT_EQ(extract_client_ip(request), row.client_ip) << row.name;
  }

  // One request covers several rules: the 0xff byte makes User-Agent unusable, so it is missing
  // both from its own field and from the header list, whereas a tab inside a value is accepted.
  // Names come out in lower case, and repeated headers stay separate pairs in their order.
  FakeRequest fake(HeaderPairs{{"User-Agent", "agent\xff"}, {"Accept", "a\tb"}, {"X-Two", "1"}, {"x-two", "2"},
                    {"Authorization", "Bearer abc"}});
  auto request = fake.request();
  const auto metadata = request_metadata(request);
  EXPECT_EQ(metadata.user_agent, std::nullopt);
  // The query is cut off: the target was "/docs?page=2".
  EXPECT_EQ(metadata.path, "/docs");
  EXPECT_EQ(metadata.method, "GET");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accept", "a\tb"}, {"x-two", "1"}, {"x-two", "2"}, {"authorization", "Bearer abc"}};
  EXPECT_EQ(metadata.headers, expected);
  EXPECT_EQ(extract_header(request, "AUTHORIZATION"), "Bearer abc");
}

class PreviewRoutes : public ::testing::Test {
 protected:
  void serve(TenantChoice tenants) {
    // Ends a server from an earlier call, so one test can serve twice with different tenants. It
    // must come before state_ is replaced, since stop() waits on the service of the old state.
    stop();
    state_ = fixture_.state(std::move(tenants));
    server_ = std::make_unique<http_test::TestServer>(create_router(state_));
  }
  // Closes the connections, then waits for the isolates they started: their threads report to
  // the server's scheduler, which goes with the server.
  void stop() {
    if (!server_) return;
    server_->stop();
    // A wait that runs out after 30 seconds is recorded without ending the function, so the server
    // is still released below.
    EXPECT_TRUE(common::async::block_on(server_->scheduler().executor(),
                                        state_->service->wait_idle(std::chrono::seconds(30))));
    server_.reset();
  }
  // Destroying the members alone would skip the wait for the isolates, so the shutdown has to
  // happen here, while state_ and the server both exist.
  void TearDown() override { stop(); }
  // Opens a new connection for each call. Every line in extra_headers must bring its own CRLF,
  // because the blank line that ends the head is added straight after it.
  http_test::Response get(const std::string& target, const std::string& extra_headers = "") {
    http_test::Client client(server_->port());
    return client.request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
  }

  // Members are destroyed in reverse order, so the fixture with its build files outlives the state
  // and the server made from it.
  testing::BuildFixture fixture_;
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<http_test::TestServer> server_;
};

TEST_F(PreviewRoutes, TenantChoice) {
  serve(production({"abc", "premium_x"}, {"premium_x"}));
  struct Row {
    std::string authorization;
    std::optional<std::string> tenant;  // nullopt: refused
  };
  // The tenant id is "tenant-" plus the first 16 hex digits of the credential's SHA-256, which for
  // "abc" starts with ba7816bf8f01cfea. The scheme has no part in it, so Bearer and ApiKey give
  // the same tenant. Schemes are matched with their case, and a second space is not skipped, so
  // "Bearer  abc" is refused.
  for (const Row& row : {Row{"Bearer abc", "tenant-ba7816bf8f01cfea"}, Row{"ApiKey abc", "tenant-ba7816bf8f01cfea"},
                         Row{"", std::nullopt}, Row{"bearer abc", std::nullopt}, Row{"Basic abc", std::nullopt},
                         Row{"Bearer", std::nullopt}, Row{"Bearer  abc", std::nullopt},
                         Row{"Bearer nope", std::nullopt}}) {
    FakeRequest fake(row.authorization.empty() ? HeaderPairs{} : HeaderPairs{{"authorization", row.authorization}});
    auto request = fake.request();
    auto context = create_request_context(request, *state_);
    if (row.tenant) {
      ASSERT_TRUE(context.ok()) << row.authorization;
      EXPECT_EQ(context->tenant_context.tenant_id, *row.tenant);
      // The display name takes the first 12 characters of the id: the seven of "tenant-" and five
      // digits.
      EXPECT_EQ(context->tenant_context.metadata.display_name, "Tenant tenant-ba781");
    } else {
      ASSERT_FALSE(context.ok()) << row.authorization;
    }
  }

  // Starts after the direct calls above, so that only the HTTP request can supply the expected log
  // line.
  common::log::CaptureGuard capture;
  auto refused = get("/");
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused.body(),
            "Context creation failed: Failed to build context: Authentication failed\n"
            "For a local preview set BRISENDAL_ENVIRONMENT=development; otherwise list the accepted "
            "credentials in BRISENDAL_ACCEPTED_CREDENTIALS and send one as \"Authorization: Bearer "
            "<credential>\".\n");
  EXPECT_EQ(refused[http::field::www_authenticate], "Bearer");
  EXPECT_EQ(refused["x-content-type-options"], "nosniff");
  EXPECT_TRUE(capture.sink().contains("Failed to create context: Failed to build context: Authentication failed"));
  // A refused request ends before the timed part and leaves no timing line.
  EXPECT_FALSE(capture.sink().contains("📊"));

  auto accepted = get("/", "Authorization: Bearer abc\r\n");
  EXPECT_EQ(accepted.result_int(), 200);
  EXPECT_EQ(accepted.body(), "<h1>home</h1>");
}

TEST_F(PreviewRoutes, DevelopmentTenantForEveryRequest) {
  serve(TenantChoice{true, std::make_shared<const CredentialStore>()});
  // Production refuses the Basic scheme; here the header makes no difference to the tenant.
  FakeRequest fake(HeaderPairs{{"authorization", "Basic whatever"}});
  auto request = fake.request();
  auto context = create_request_context(request, *state_);
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->tenant_context.tenant_id, "dev-tenant-001");

  common::log::CaptureGuard capture;
  auto page = get("/docs?page=2");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page.body(), "path /docs");
  const auto lines = capture.sink().messages();
  // The timing line names the path without its query and gives the milliseconds with exactly two
  // decimals.
  const std::regex timing("📊 Request completed: /docs - [0-9]+\\.[0-9]{2}ms");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, timing); }));
}

TEST_F(PreviewRoutes, ServiceFailureAnswers500AfterBothLogLines) {
  serve(TenantChoice{true, std::make_shared<const CredentialStore>()});
  {
    // The timing line is at info: nothing of it from warning up.
    common::log::CaptureGuard warnings(spdlog::level::warn);
    EXPECT_EQ(get("/missing.js").result_int(), 500);
    EXPECT_FALSE(warnings.sink().contains("📊"));
  }
  common::log::CaptureGuard capture;
  // The same request is sent again under a guard that also records info lines, since the one above
  // could see no timing line at all.
  auto missing = get("/missing.js");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_TRUE(missing.body().starts_with("Error: ")) << missing.body();
  const auto lines = capture.sink().messages();
  auto error_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Request handling failed: ") != std::string::npos;
  });
  // The fixed text, nothing after the milliseconds.
  const std::regex timing("^📊 Request failed: /missing\\.js - [0-9]+\\.[0-9]{2}ms$");
  auto failed_line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, timing); });
  // Both lines must have been found before the iterators are compared or dereferenced; end() would
  // make either step invalid.
  ASSERT_NE(error_line, lines.end());
  ASSERT_NE(failed_line, lines.end());
  // Both iterators point into the same vector of messages, so the smaller one was logged earlier.
  EXPECT_LT(error_line, failed_line);
  // Dropping the 7 characters of "Error: " leaves the failure text, which the log line has to
  // contain as well.
  EXPECT_NE(error_line->find(missing.body().substr(7)), std::string::npos);
}

TEST_F(PreviewRoutes, StreamedBodyPassesThroughAsItIsWritten) {
  serve(TenantChoice{true, std::make_shared<const CredentialStore>()});
  http_test::Client client(server_->port());
  client.send(http_test::get("/stream"));
  // The head and the first chunk arrive while the application still waits to be released.
  std::string seen;
  char buffer[4096];
  // Reads gather in seen and the whole of it is searched, so a word split between two reads is
  // still found.
  while (seen.find("first") == std::string::npos) {
    const std::size_t n = client.reader().read_some(boost::asio::buffer(buffer));
    seen.append(buffer, n);
  }
  EXPECT_EQ(seen.find("second"), std::string::npos);
  // The release goes over a second connection while the first response is open, so the server has
  // to handle both at once.
  EXPECT_EQ(get("/release").body(), "released");
  boost::system::error_code ec;
  // Closes only the sending half: no further request can follow on this connection, but the rest
  // of the response can still be read.
  client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  seen += client.read_to_end(ec);
  EXPECT_NE(seen.find("second"), std::string::npos) << seen;
}

TEST_F(PreviewRoutes, HealthStorageAndBodyLimit) {
  // With an empty credential list no page request could be accepted, so the answers below show
  // routes that ask for none.
  serve(production({}));
  auto health = get("/health");
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(health.body(), "OK");
  EXPECT_EQ(health[http::field::content_type], "text/plain; charset=utf-8");

  auto list = get("/api/storage/list");  // the storage API needs no credential
  EXPECT_EQ(list.result_int(), 200);

  http_test::Client client(server_->port());
  // The declared length is one byte over 100 MiB (100 * 1024 * 1024 = 104857600). No body is sent,
  // so the refusal has to come from the header alone.
  auto too_large = client.request("POST /api/storage/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 104857601\r\n\r\n");
  EXPECT_EQ(too_large.result_int(), 413);

  // The fallback reads bodies under the same limit, past the HTTP layer's 2 MiB default.
  serve(TenantChoice{true, std::make_shared<const CredentialStore>()});
  http_test::Client big(server_->port());
  // 3 MiB lies between the 2 MiB default and the 100 MiB limit, so a 200 shows that the larger
  // limit applies to the fallback too.
  const std::string body(3 * 1024 * 1024, 'x');
  auto echoed = big.request("POST /upload-page HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(echoed.result_int(), 200);
  EXPECT_EQ(echoed.body(), "path /upload-page");
}

}  // namespace
}  // namespace brisendal::commands::preview
