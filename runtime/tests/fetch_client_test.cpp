// HttpClient against a local Beast server: redirects and their method rules, gzip, time limits,
// header order, reason phrases, cancellation.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json.hpp"
#include "runtime/ops/web_apis/fetch_client.hpp"
#include "runtime/tests/http_test_server.hpp"

namespace {

namespace http = boost::beast::http;
using runtime::ops::web_apis::FetchOutcome;
using runtime::ops::web_apis::FetchRequest;
using runtime::ops::web_apis::HttpClient;
using runtime::ops::web_apis::reason_phrase;
using runtime::testing::fetch_routes;
using runtime::testing::HttpTestServer;
using runtime::testing::repeat;
using namespace std::chrono_literals;

class FetchClientTest : public ::testing::Test {
 protected:
  // The route handler reads server_.port() when it is called, because the port is not known until
  // server_ itself has been constructed. It captures `this`, so the fixture must outlive the
  // server's last request.
  FetchClientTest()
      : server_([this](const HttpTestServer::Request& r) { return fetch_routes(r, server_.port()); }) {}

  // Turns the callback form into a blocking call. The callback may hold the promise by reference
  // because this frame waits in future.get() until a value is set. An exchange that never calls
  // back would block here for good, so the tests that cancel or abandon one call start()
  // themselves.
  FetchOutcome fetch(FetchRequest req) {
    std::promise<FetchOutcome> promise;
    auto future = promise.get_future();
    // The handle that start() returns is dropped here and the outcome still arrives, so letting go
    // of it does not cancel the exchange.
    HttpClient::shared().start(std::move(req),
                               [&promise](FetchOutcome o) { promise.set_value(std::move(o)); });
    return future.get();
  }

  FetchRequest request(const std::string& path, std::string method = "GET") {
    FetchRequest r;
    r.url = server_.url(path);
    r.method = std::move(method);
    // A stalled exchange then ends as a failed outcome instead of leaving fetch() blocked. Tests
    // about time limits overwrite this value.
    r.timeout = 30s;
    return r;
  }

  // Reads the server's account of the request it received: a JSON object with the method, the body
  // and the headers as [name, value] pairs. After a redirect it describes the last request, which
  // is how the tests see what was rewritten or dropped.
  static common::Json echo(const FetchOutcome& o) {
    EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().message);
    const auto& b = o->body;
    return common::Json::parse(std::string(b.begin(), b.end()));
  }

  static std::string text(const FetchOutcome& o) { return std::string(o->body.begin(), o->body.end()); }

  // Only the received name is lower-cased, so `name` must be passed in lower case; "Cookie" would
  // never match.
  static bool has_header(const common::Json& e, std::string_view name) {
    for (const auto& h : e["headers"]) {
      std::string n = h[0].get<std::string>();
      std::transform(n.begin(), n.end(), n.begin(), ::tolower);
      if (n == name) return true;
    }
    return false;
  }

  // Each test gets its own server, so requests() starts empty and request counts can be checked
  // exactly. The HttpClient is shared by all tests.
  HttpTestServer server_;
};

// /redirect/5 takes five hops to reach /redirect/0, which answers "done". /redirect/6 would need a
// sixth, and that is reported as an error, not as the last redirect response.
TEST_F(FetchClientTest, FollowsFiveRedirectsAndFailsOnTheSixth) {
  const FetchOutcome five = fetch(request("/redirect/5"));
  ASSERT_TRUE(five.ok()) << five.error().message;
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(text(five), "done");
  EXPECT_EQ(five->redirects, 5u);
  EXPECT_EQ(five->final_url, server_.url("/redirect/0"));

  const FetchOutcome six = fetch(request("/redirect/6"));
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error().message, "Maximum (5) redirects followed");
}

// 303 turns POST and PUT into GET, 301 and 302 do so only for POST, and 307 and 308 keep the
// method. The body is dropped exactly when the method changes: POST with 301 arrives as GET with
// "", while PUT with 302 arrives as PUT with "xy".
TEST_F(FetchClientTest, RedirectsRewriteTheMethodLikeBrowsers) {
  struct Case {
    const char* method;
    int status;
    const char* expected_method;
    bool body_kept;
  };
  const Case cases[] = {
      {"POST", 303, "GET", false}, {"PUT", 303, "GET", false},   {"GET", 303, "GET", true},
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},  {"PUT", 302, "PUT", true},
      {"POST", 307, "POST", true}, {"DELETE", 308, "DELETE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    FetchRequest r = request("/status/" + std::to_string(c.status), c.method);
    // Every case sends a body, even GET, so the GET 303 row shows that an unchanged method keeps
    // its body whatever the status.
    r.body = std::vector<std::uint8_t>{'x', 'y'};
    r.headers = {{"content-type", "text/plain"}, {"x-keep", "1"}};
    const common::Json e = echo(fetch(std::move(r)));
    EXPECT_EQ(e["method"], c.expected_method);
    EXPECT_EQ(e["body"], c.body_kept ? "xy" : "");
    // The content type describes the body and must go when it goes; x-keep shows that unrelated
    // headers survive either way.
    EXPECT_EQ(has_header(e, "content-type"), c.body_kept);
    EXPECT_TRUE(has_header(e, "x-keep"));
  }
}

TEST_F(FetchClientTest, CredentialsStayWithTheOriginAcrossRedirects) {
  FetchRequest same = request("/status/302");
  same.headers = {{"authorization", "Bearer t"}, {"cookie", "s=1"}};
  const common::Json kept = echo(fetch(std::move(same)));
  EXPECT_TRUE(has_header(kept, "authorization"));
  EXPECT_TRUE(has_header(kept, "cookie"));

  // x-other proves that leaving the origin removes the credentials alone and not the whole header
  // list.
  FetchRequest cross = request("/cross");
  cross.headers = {{"authorization", "Bearer t"}, {"cookie", "s=1"}, {"x-other", "1"}};
  const common::Json dropped = echo(fetch(std::move(cross)));
  EXPECT_FALSE(has_header(dropped, "authorization"));
  EXPECT_FALSE(has_header(dropped, "cookie"));
  EXPECT_TRUE(has_header(dropped, "x-other"));
}

TEST_F(FetchClientTest, RedirectToAnotherSchemeFails) {
  // The first URL is plain http and the file URL appears only as the redirect's target, so the
  // scheme has to be checked on each hop as well as at the start.
  const FetchOutcome o = fetch(request("/status/302?to=file:///etc/passwd"));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message, "redirect to a URL that is not http or https");
}

TEST_F(FetchClientTest, GzipBodyArrivesDecodedWithoutItsCodingHeaders) {
  const FetchOutcome o = fetch(request("/gzip"));
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(text(o), repeat("hello, gzip world! ", 8));
  // The caller gets decoded bytes, so the coding and the compressed length would no longer
  // describe the body.
  for (const auto& [name, value] : o->headers) {
    EXPECT_NE(name, "Content-Encoding");
    EXPECT_NE(name, "Content-Length");
  }
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent[http::field::accept_encoding], "gzip");
}

TEST_F(FetchClientTest, TimeLimitEndsASilentExchange) {
  FetchRequest r = request("/silent");
  r.timeout = 200ms;
  const FetchOutcome o = fetch(std::move(r));
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().message.find("timed out"), std::string::npos) << o.error().message;
  // The time limit must also close the connection, not just report the error.
  EXPECT_TRUE(server_.wait_for_silent_close());

  // Zero means a limit that has already passed, not "no limit": /echo normally answers, yet the
  // exchange must still time out.
  FetchRequest zero = request("/echo");
  zero.timeout = 0ms;
  const FetchOutcome z = fetch(std::move(zero));
  ASSERT_FALSE(z.ok());
  EXPECT_NE(z.error().message.find("timed out"), std::string::npos);
}

TEST_F(FetchClientTest, ResponseHeadersKeepOrderAndRepeatedNames) {
  const FetchOutcome o = fetch(request("/cookies"));
  ASSERT_TRUE(o.ok()) << o.error().message;
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& h : o->headers) {
    if (h.first == "Set-Cookie" || h.first.starts_with("X-")) picked.push_back(h);
  }
  // The server writes repeated names next to each other.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-First", "f"}, {"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2; Path=/"}, {"X-Middle", "m"}};
  EXPECT_EQ(picked, expected);
}

// ok() says only that an exchange completed. A 404 keeps its status and body, and so does a status
// with no standard meaning such as 599.
TEST_F(FetchClientTest, ErrorStatusesAreResponses) {
  const FetchOutcome missing = fetch(request("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(text(missing), "nope");
  const FetchOutcome odd = fetch(request("/odd"));
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->status, 599);
}

TEST_F(FetchClientTest, SendsHeadersInOrderAndNoneOfItsOwnForBodies) {
  FetchRequest r = request("/echo", "POST");
  r.headers = {{"x-b", "2"}, {"x-a", "1"}, {"x-empty", ""}};
  // Some HTTP clients add an Expect header for large bodies and a default content type for POST; 2
  // MiB gives this one the chance to do so.
  r.body = std::vector<std::uint8_t>(2 * 1024 * 1024, 'z');
  const common::Json e = echo(fetch(std::move(r)));
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["body"].get<std::string>().size(), 2u * 1024 * 1024);
  EXPECT_FALSE(has_header(e, "content-type"));
  EXPECT_FALSE(has_header(e, "expect"));
  std::vector<std::string> mine;
  for (const auto& h : e["headers"]) {
    const std::string n = h[0];
    if (n.starts_with("x-")) mine.push_back(n + "=" + h[1].get<std::string>());
  }
  // x-b before x-a shows that names are not sorted, and "x-empty=" that a header with an empty
  // value is sent, not dropped.
  EXPECT_EQ(mine, (std::vector<std::string>{"x-b=2", "x-a=1", "x-empty="}));
}

TEST_F(FetchClientTest, CustomMethodsAndEmptyPost) {
  const common::Json patch = echo(fetch(request("/echo", "PATCH")));
  EXPECT_EQ(patch["method"], "PATCH");
  const common::Json post = echo(fetch(request("/echo", "POST")));
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["body"], "");
  // A HEAD response has no body even if its headers announce a length, so the client must finish
  // without waiting for one.
  const FetchOutcome head = fetch(request("/echo", "HEAD"));
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(head->body.empty());
}

TEST_F(FetchClientTest, InvalidRequestsFailWithTheClientsText) {
  struct Case {
    std::string name, value, expected;
  };
  // The first value would otherwise start a second header line on the wire; the second name
  // contains a space, which header names may not. Both fail through the callback like any other
  // error.
  const Case cases[] = {
      {"x-bad", "a\r\nInjected: 1", "invalid HTTP header value for x-bad"},
      {"bad name", "v", "invalid HTTP header name: \"bad name\""},
  };
  for (const auto& c : cases) {
    FetchRequest r = request("/echo");
    r.headers = {{c.name, c.value}};
    const FetchOutcome o = fetch(std::move(r));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message, c.expected);
  }
  // A port nothing listens on: one the system handed out, closed again.
  unsigned short closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  FetchRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  const FetchOutcome o = fetch(std::move(refused));
  ASSERT_FALSE(o.ok());
  EXPECT_FALSE(o.error().message.empty());
}

TEST_F(FetchClientTest, CancelledExchangeNeverCompletesAndClosesItsConnection) {
  std::atomic<int> completions{0};
  auto transfer = HttpClient::shared().start(request("/silent"),
                                             [&](FetchOutcome) { completions.fetch_add(1); });
  // Cancelling only after the request has arrived makes this an exchange in flight, not one that
  // never started.
  ASSERT_TRUE(server_.wait_for_requests(1));
  transfer.cancel();
  EXPECT_TRUE(server_.wait_for_silent_close());
  EXPECT_EQ(completions.load(), 0);
}

TEST_F(FetchClientTest, AbandonFlagDropsTheExchange) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<int>>(0);
  FetchRequest r = request("/silent");
  r.abandon = flag;
  HttpClient::shared().start(std::move(r), [done](FetchOutcome) { done->fetch_add(1); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  // Nothing wakes the client here: the store is a plain atomic write, so the client has to notice
  // the flag by itself and then close the connection.
  flag->store(true);
  EXPECT_TRUE(server_.wait_for_silent_close());
  EXPECT_EQ(done->load(), 0);
}

TEST_F(FetchClientTest, CoroutineFormResumesOnItsExecutorAndHonoursCancellation) {
  boost::asio::io_context io;
  std::optional<FetchOutcome> got;
  boost::asio::co_spawn(
      io, [&]() -> common::async::Task<void> { got = co_await HttpClient::shared().send(request("/redirect/1")); },
      boost::asio::detached);
  // run() returns once io has no work left, so `got` being set also shows that a pending send()
  // keeps the context busy.
  io.run();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(text(*got), "done");

  // Having run out of work, io is stopped, and without restart() the next run() would return at
  // once.
  io.restart();
  // The server still lists the requests of the first half, so the wait below has to count from
  // here.
  const std::size_t before = server_.requests().size();
  boost::asio::cancellation_signal signal;
  std::optional<FetchOutcome> cancelled;
  boost::asio::co_spawn(
      io,
      [&]() -> common::async::Task<void> {
        cancelled = co_await HttpClient::shared().send(request("/silent"));
      },
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  std::thread canceller([&] {
    // Cancelled once the request is on the server (or, failing that, at the wait's limit).
    EXPECT_TRUE(server_.wait_for_requests(before + 1));
    // The signal is not thread-safe, so it is emitted on the thread that runs io and the
    // coroutine.
    boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  });
  io.run();
  canceller.join();
  // Unlike the callback form, which stays silent when cancelled, the coroutine is resumed with an
  // error value and no exception.
  ASSERT_TRUE(cancelled && !cancelled->ok());
  EXPECT_EQ(cancelled->error().message, "request cancelled");
}

// Codes without a standard phrase give an empty text, whether they lie in a valid class (299, 599)
// or outside all of them (0).
TEST(ReasonPhrase, CanonicalTextOrEmpty) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"}, {201, "Created"}, {204, "No Content"}, {301, "Moved Permanently"},
      {304, "Not Modified"}, {404, "Not Found"}, {418, "I'm a teapot"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {503, "Service Unavailable"}, {299, ""}, {599, ""}, {0, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(reason_phrase(code), text) << code;
}

}  // namespace
