// Router over real sockets: literal vs parameter, decoding, catch-all, 404/405, nesting,
// fallbacks, body limits and CORS.
#include <gtest/gtest.h>

#include "common/http/router.hpp"
#include "http_test_util.hpp"

namespace {

using common::http::Reply;
using common::http::Request;
using common::http::Router;
using common::Json;
using namespace http_test;

// Answers "<name>|<param>=<value>|..." so a test sees which route ran with what.
common::http::Handler echo(std::string name) {
  // The name is captured by value because echo() returns long before a request arrives. The
  // coroutine reads it through the closure, not from its own frame, so the stored handler must
  // outlive each call it starts.
  return [name](Request& req) -> common::async::Task<Reply> {
    std::string out = name;
    // Parameters come out in pattern order, not sorted by name: /api/kv/:ns/:key gives
    // "|ns=...|key=...", and the expected bodies below rely on that.
    for (const auto& [k, v] : req.params()) out += "|" + k + "=" + v;
    co_return Reply::text(200, out);
  };
}

common::async::Task<Reply> echo_body(Request& req) {
  auto body = co_await req.read_body();
  // A body past the limit arrives here as an error, and from_error turns it into the 413 that the
  // limit tests look for.
  if (!body.ok()) co_return Reply::from_error(body.error());
  co_return Reply::text(200, *body);
}

Router storage_router() {
  Router r;
  r.post("/echo", echo_body);
  // The upload route exists for POST only, so a GET on the same path can show a 405 inside a
  // nested router.
  r.get("/list", echo("list")).post("/upload/*token", echo("upload")).get("/download/*key", echo("download"));
  return r;
}

Router table() {
  Router r;
  // Several patterns overlap on purpose: findOne can be a literal or a :collection value, and
  // storage/upload is a POST literal that the GET catch-all *key would also match.
  r.get("/api/kv/:ns/:key", echo("kv_get"))
      .put("/api/kv/:ns/:key", echo("kv_put"))
      .post("/api/kv/:ns", echo("kv_list"))
      .post("/api/db/:collection/findOne", echo("find_one"))
      .post("/api/db/:collection", echo("find"))
      .post("/api/storage/upload", echo("upload"))
      .get("/api/storage/*key", echo("storage_get"))
      .get("/health", echo("health"))
      .get("/", echo("root"));
  return r;
}

struct Case {
  std::string method;
  std::string target;
  unsigned status;
  std::string body;  // expected body ("" = not checked)
};

TEST(HttpRouter, RouteTable) {
  // One connection carries the whole table, so a reply with stray bytes or an unexpected close
  // would also upset the cases after it.
  TestServer server(table());
  Client client(server.port());
  const Case cases[] = {
      {"GET", "/api/kv/ns1/k1", 200, "kv_get|ns=ns1|key=k1"},
      {"PUT", "/api/kv/ns1/k1", 200, "kv_put|ns=ns1|key=k1"},
      {"POST", "/api/kv/ns1", 200, "kv_list|ns=ns1"},
      {"POST", "/api/db/users/findOne", 200, "find_one|collection=users"},  // literal first
      {"POST", "/api/db/findOne", 200, "find|collection=findOne"},
      {"GET", "/api/kv/a%2Fb/k%20x", 200, "kv_get|ns=a/b|key=k x"},  // %2F stays in its segment
      {"GET", "/api/kv/%E2%82%AC/k", 200, "kv_get|ns=\xE2\x82\xAC|key=k"},
      {"GET", "/api/kv/%FF/k", 400, ""},
      {"GET", "/api/kv/%zz/k", 400, ""},
      {"GET", "/api/kv/ns1/k1?x=1", 200, "kv_get|ns=ns1|key=k1"},
      {"GET", "/api/kv/ns1", 405, ""},
      {"GET", "/api/kv//k", 404, ""},  // a parameter never matches an empty segment
      {"GET", "/api/storage/a/b%20c/d.txt", 200, "storage_get|key=a/b c/d.txt"},
      {"GET", "/api/storage/upload", 405, ""},  // the literal route owns the path
      {"GET", "/api/storage/", 404, ""},
      {"GET", "/health", 200, "health"},
      {"HEAD", "/health", 200, ""},
      {"POST", "/health", 405, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/nope", 404, ""},
      {"GET", "/", 200, "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The second argument tells the client that the reply has no body. A HEAD reply may still
    // declare the GET body's length, and a reader that did not know would wait for bytes that
    // never come.
    auto res = client.request(c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\ncontent-length: 0\r\n\r\n",
                              c.method == "HEAD");
    EXPECT_EQ(res.result_int(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body);
    }
    // Checked apart from the table, where an empty body means "not checked": a 404 from a router
    // without a fallback carries no text.
    if (c.status == 404) {
      EXPECT_EQ(res.body(), "");
    }
  }
  auto res = client.request("DELETE /api/kv/a/b HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(res.result_int(), 405);
  // Allow lists the methods registered for the matching path, plus the HEAD that comes with GET.
  EXPECT_EQ(res[boost::beast::http::field::allow], "GET,PUT,HEAD");
}

TEST(HttpRouter, NestedPrefixFallbackAndLimits) {
  Router child = storage_router();
  // The child gets its own limit and fallback before it is moved into the top router, and both
  // must survive the nesting.
  child.body_limit(8).fallback(echo("storage_fallback"));
  Router top;
  top.get("/health", echo("health"))
      .post("/echo", echo_body)
      .nest("/api/storage", std::move(child))
      .fallback(echo("app"));
  TestServer server(std::move(top));
  Client client(server.port());
  EXPECT_EQ(client.request(get("/api/storage/list")).body(), "list");
  EXPECT_EQ(client.request(get("/api/storage/download/x/y")).body(), "download|key=x/y");
  // Nothing in the child matches "other", so the child's fallback answers, not the top router's.
  EXPECT_EQ(client.request(get("/api/storage/other")).body(), "storage_fallback");
  // The prefix matches whole segments only: "storageX" merely starts with "storage", so it stays
  // with the top router.
  EXPECT_EQ(client.request(get("/api/storageX")).body(), "app");
  EXPECT_EQ(client.request(get("/anything/else?q")).body(), "app");
  // A path that matches with the wrong method is a 405. The fallback is not tried, although the
  // child has one.
  EXPECT_EQ(client.request(get("/api/storage/upload/tok")).result_int(), 405);
  // The child's limit holds for its routes, the default (2 MiB) for the top router's.
  auto small = client.request("POST /api/storage/upload/t HTTP/1.1\r\nHost: t\r\ncontent-length: 9\r\n\r\n123456789");
  EXPECT_EQ(small.body(), "upload|token=t");  // the handler did not read it
  // The limit is inclusive: 8 bytes pass under a limit of 8, and the 9 bytes sent next are
  // refused.
  auto fits = client.request("POST /api/storage/echo HTTP/1.1\r\nHost: t\r\ncontent-length: 8\r\n\r\n12345678");
  EXPECT_EQ(fits.body(), "12345678");
  auto over = client.request("POST /api/storage/echo HTTP/1.1\r\nHost: t\r\ncontent-length: 9\r\n\r\n123456789");
  EXPECT_EQ(over.result_int(), 413);
  // The server closes a connection whose declared body it refused, so the next request needs a new
  // one.
  Client c2(server.port());
  auto big = c2.request("POST /echo HTTP/1.1\r\nHost: t\r\ncontent-length: 9\r\n\r\n123456789");
  EXPECT_EQ(big.body(), "123456789");
}

TEST(HttpRouter, CorsAllowsAnyOrigin) {
  Router r = table();
  r.cors_allow_any();
  TestServer server(std::move(r));
  Client client(server.port());
  // The table has no OPTIONS route. Without the CORS setting this preflight would not get a 200.
  auto pre = client.request(
      "OPTIONS /api/kv/a/b HTTP/1.1\r\nHost: t\r\nOrigin: http://x\r\n"
      "Access-Control-Request-Method: PUT\r\n\r\n");
  EXPECT_EQ(pre.result_int(), 200);
  EXPECT_EQ(pre["access-control-allow-origin"], "*");
  EXPECT_EQ(pre["access-control-allow-methods"], "*");
  EXPECT_EQ(pre["access-control-allow-headers"], "*");
  auto res = client.request(get("/health"));
  EXPECT_EQ(res["access-control-allow-origin"], "*");
  // Error replies need the header too, or a browser would hide the 404 from the calling script.
  auto missing = client.request(get("/missing"));
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing["access-control-allow-origin"], "*");
}

TEST(HttpRouter, QueryPairsDecode) {
  Router r;
  r.get("/q", [](Request& req) -> common::async::Task<Reply> {
    auto pairs = req.query_pairs();
    if (!pairs.ok()) co_return Reply::from_error(pairs.error());
    Json out = Json::array();
    // Each pair becomes a two-element array, not an object member, which keeps the order and would
    // keep repeated names.
    for (auto& [k, v] : *pairs) out.push_back(Json::array({k, v}));
    co_return Reply::json(200, out);
  });
  TestServer server(std::move(r));
  Client client(server.port());
  // "a%2Fb+c" decodes to "a/b c" because '+' is a space in a query. The empty piece between the
  // two '&' is skipped, and "flag" without '=' gets an empty value.
  EXPECT_EQ(client.request(get("/q?prefix=a%2Fb+c&limit=10&&flag")).body(),
            R"([["prefix","a/b c"],["limit","10"],["flag",""]])");
  // %FF is a well-formed escape, but its byte is not valid UTF-8; %4 below is an escape cut short.
  // Both make query_pairs() fail as a whole.
  EXPECT_EQ(client.request(get("/q?x=%FF")).result_int(), 400);
  EXPECT_EQ(client.request(get("/q?x=%4")).result_int(), 400);
}

}  // namespace

namespace {

TEST(HttpRouter, JsonBodiesAndReplies) {
  Router r;
  r.post("/json", [](Request& req) -> common::async::Task<Reply> {
    auto body = co_await req.read_json();
    if (!body.ok()) co_return Reply::from_error(body.error());
    (*body)["n"] = 42.0;
    co_return Reply::json(200, *body);
  });
  TestServer server(std::move(r));
  Client client(server.port());
  auto post = [&](std::string_view type, std::string_view body) {
    std::string req = "POST /json HTTP/1.1\r\nHost: t\r\n";
    // An empty type leaves the header out altogether, which tests a missing Content-Type, not a
    // blank one.
    if (!type.empty()) req += "Content-Type: " + std::string(type) + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return client.request(req);
  };
  auto ok = post("application/json; charset=utf-8", R"({"z":1,"a":[true]})");
  EXPECT_EQ(ok.result_int(), 200);
  // Members keep their order of arrival, with "n" appended last, and 42.0 is written as a float,
  // not shortened to 42.
  EXPECT_EQ(ok.body(), R"({"z":1,"a":[true],"n":42.0})");
  EXPECT_EQ(ok[boost::beast::http::field::content_type], "application/json");
  // A "+json" suffix counts as JSON, just as the charset parameter above does no harm.
  EXPECT_EQ(post("application/vnd.api+json", "{}").result_int(), 200);
  EXPECT_EQ(post("", "{}").result_int(), 415);
  EXPECT_EQ(post("text/plain", "{}").result_int(), 415);
  EXPECT_EQ(post("application/json", "{\"a\":").result_int(), 400);
  // At 100,000 bytes this is well under the default body limit, so it reaches the parser, which
  // must refuse it without using up the stack on nested arrays.
  EXPECT_EQ(post("application/json", std::string(100'000, '[')).result_int(), 400);  // too deep
}

}  // namespace

namespace {

TEST(HttpRouter, LoopbackOriginsAndHosts) {
  struct Case {
    const char* text;
    bool origin;
    bool host;
  };
  // An origin needs an http or https scheme and a host has none, so no text passes both checks.
  // Names must match in full, a port must be present after ':' and cannot be six digits, and even
  // a trailing slash spoils an origin.
  const Case cases[] = {
      {"http://localhost", true, false},      {"http://localhost:5173", true, false},
      {"https://127.0.0.1:1", true, false},   {"http://[::1]:8080", true, false},
      {"HTTP://LocalHost", true, false},      {"http://localhost.evil.example", false, false},
      {"http://localhost:", false, false},    {"http://localhost:5173/", false, false},
      {"http://127.0.0.2", false, false},     {"null", false, false},
      {"ws://localhost", false, false},       {"http://localhost:123456", false, false},
      {"localhost", false, true},             {"localhost:3001", false, true},
      {"127.0.0.1:3001", false, true},        {"[::1]:3001", false, true},
      {"[::1]", false, true},                 {"evil.example", false, false},
      {"localhost.evil.example", false, false}, {"[::2]:1", false, false},
      {"localhost:x", false, false},          {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::http::is_loopback_origin(c.text), c.origin) << c.text;
    EXPECT_EQ(common::http::is_loopback_host(c.text), c.host) << c.text;
  }
}

TEST(HttpRouter, RouteBodyLimitOverridesTheRouters) {
  Router r;
  auto echo = [](Request& req) -> common::async::Task<Reply> {
    auto body = co_await req.read_body();
    if (!body.ok()) co_return Reply::from_error(body.error());
    co_return Reply::text(200, std::to_string(body->size()));
  };
  // /small has no limit of its own and takes the router's 4 bytes, even though body_limit is
  // called after the routes were added. /any opts out with kNoBodyLimit.
  r.put("/small", echo).route("PUT", "/any", echo, common::http::kNoBodyLimit).body_limit(4);
  TestServer server(std::move(r));
  Client client(server.port());
  auto put = [&](std::string_view path, std::size_t n) {
    return client.request("PUT " + std::string(path) + " HTTP/1.1\r\nHost: t\r\ncontent-length: " +
                          std::to_string(n) + "\r\n\r\n" + std::string(n, 'x'));
  };
  EXPECT_EQ(put("/small", 5).result_int(), 413);
  Client c2(server.port());
  // 100,000 bytes is far past the router's 4, so only the route's own setting can let it through.
  auto big = c2.request("PUT /any HTTP/1.1\r\nHost: t\r\ncontent-length: 100000\r\n\r\n" + std::string(100000, 'x'));
  EXPECT_EQ(big.body(), "100000");
}

// A repeated member is well-formed JSON with an unclear meaning, hence 422 where broken syntax
// gives 400.
TEST(HttpRouter, RepeatedJsonMembersAreUnprocessable) {
  Router r;
  r.post("/json", [](Request& req) -> common::async::Task<Reply> {
    auto body = co_await req.read_json();
    if (!body.ok()) co_return Reply::from_error(body.error());
    co_return Reply::json(200, *body);
  });
  TestServer server(std::move(r));
  Client client(server.port());
  auto post = [&](std::string_view body) {
    return client.request("POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  };
  EXPECT_EQ(post(R"({"a":1,"a":2})").result_int(), 422);
  // The check reaches into nested objects as well.
  EXPECT_EQ(post(R"({"x":{"a":1,"a":2}})").result_int(), 422);
  // The same name at two different levels is no repeat, since names are compared within one
  // object.
  EXPECT_EQ(post(R"({"a":1,"b":{"a":2}})").result_int(), 200);
}

}  // namespace
