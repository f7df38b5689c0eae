/*
 * Checks how an incoming HTTP request becomes the record given to the isolate: its URL, its header
 * map and its body bytes. The pieces are tested one by one with literal inputs, then together
 * through build_http_request, first from plain values and last from a request sent to a running
 * router. The URL tests fix the order in which sources are tried, so a change in precedence shows
 * up as a named table row. Each test builds its own inputs, so they can run in any order.
 */
#include "request_service/isolate_request.hpp"

#include <gtest/gtest.h>

#include "common/tests/http_test_util.hpp"

#include <optional>
#include <string>
#include <vector>

namespace request_service::isolate_request {
namespace {

using Headers = std::vector<HeaderView>;

// Returns an optional so the result passes straight to build_url and check_origin, which also
// accept no environment at all.
std::optional<EnvMap> origin_env(std::string origin) { return EnvMap{{"ORIGIN", std::move(origin)}}; }

// The rows are brace-initialised by position, so a field added or moved here shifts the meaning of
// every row in the table.
struct UrlCase {
  const char* name;
  // nullopt means no environment; a map without ORIGIN is a separate input that must give the same
  // fallback.
  std::optional<EnvMap> env;
  std::string target;
  Headers headers;
  bool trusted;
  std::string expected;
};

TEST(IsolateRequestUrl, Table) {
  const std::vector<UrlCase> cases = {
      {"origin path dropped, query kept", origin_env("http://localhost:5173/app"), "/api/items?page=2", {}, false,
       "http://localhost:5173/api/items?page=2"},
      {"origin wins over host", origin_env("https://shop.example"), "/", {{"Host", "evil.example"}}, false,
       "https://shop.example/"},
      {"default http port dropped", origin_env("http://example.com:80"), "/a", {}, false, "http://example.com/a"},
      {"default https port dropped", origin_env("https://example.com:443/x"), "/a", {}, false,
       "https://example.com/a"},
      {"other port kept", origin_env("https://example.com:8443"), "/a", {}, false, "https://example.com:8443/a"},
      {"scheme and host normalised", origin_env("HTTPS://Example.COM"), "/a", {}, false, "https://example.com/a"},
      {"origin without scheme falls back to headers", origin_env("localhost:5173"), "/p", {{"host", "h:1"}}, false,
       "http://h:1/p"},
      {"address origin falls back", origin_env("127.0.0.1:5173"), "/p", {}, false, "http://localhost:3000/p"},
      {"non-web scheme falls back", origin_env("ftp://files.example"), "/p", {{"host", "h"}}, false, "http://h/p"},
      {"no origin: host header", std::nullopt, "/p?q=1", {{"Host", "127.0.0.1:4173"}}, false,
       "http://127.0.0.1:4173/p?q=1"},
      {"empty map: host header", EnvMap{}, "/p", {{"host", "a.example"}}, false, "http://a.example/p"},
      {"missing host", std::nullopt, "/p", {}, false, "http://localhost:3000/p"},
      {"empty host", std::nullopt, "/p", {{"host", ""}}, false, "http://localhost:3000/p"},
      {"host with a path refused", std::nullopt, "/p", {{"host", "evil.example/x"}}, false,
       "http://localhost:3000/p"},
      {"host with user info refused", std::nullopt, "/p", {{"host", "a@evil.example"}}, false,
       "http://localhost:3000/p"},
      {"host with blanks refused", std::nullopt, "/p", {{"host", "a b"}}, false, "http://localhost:3000/p"},
      {"host with bytes above 0x7E refused", std::nullopt, "/p", {{"host", "h\xC3\xA9"}}, false,
       "http://localhost:3000/p"},
      {"host default port dropped", std::nullopt, "/p", {{"host", "a.example:80"}}, false, "http://a.example/p"},
      {"untrusted forwarded headers ignored", std::nullopt, "/p",
       {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "evil.example"}, {"host", "real.example"}}, false,
       "http://real.example/p"},
      {"trusted forwarded headers", std::nullopt, "/p",
       {{"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-Host", "pub.example"}, {"host", "inner:8080"}}, true,
       "https://pub.example/p"},
      {"trusted proto list: first element", std::nullopt, "/p",
       {{"x-forwarded-proto", " https , http"}, {"host", "h"}}, true, "https://h/p"},
      {"trusted proto of another scheme ignored", std::nullopt, "/p",
       {{"x-forwarded-proto", "javascript"}, {"host", "h"}}, true, "http://h/p"},
      {"trusted empty proto ignored", std::nullopt, "/p", {{"x-forwarded-proto", ""}, {"host", "h"}}, true,
       "http://h/p"},
      {"trusted bad forwarded host: host header", std::nullopt, "/p",
       {{"x-forwarded-host", "a/b"}, {"host", "h"}}, true, "http://h/p"},
      {"origin wins over trusted forwarded headers", origin_env("https://o.example"), "/p",
       {{"x-forwarded-proto", "http"}, {"x-forwarded-host", "f.example"}}, true, "https://o.example/p"},
      {"authority-form target", std::nullopt, "h:1", {{"host", "h"}}, false, "http://h/"},
      {"empty target", std::nullopt, "", {{"host", "h"}}, false, "http://h/"},
      {"absolute-form target keeps its path", std::nullopt, "http://other/x?y", {{"host", "h"}}, false,
       "http://h/x?y"},
      {"raw bytes in the target percent-encoded", std::nullopt, "/caf\xC3\xA9 x?q=\xFF", {{"host", "h"}}, false,
       "http://h/caf%C3%A9%20x?q=%FF"},
      {"target kept as received", std::nullopt, "/a%20b//c?x=%zz", {{"host", "h"}}, false,
       "http://h/a%20b//c?x=%zz"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(build_url(c.env, c.target, c.headers, BuildSettings{c.trusted}), c.expected) << c.name;
  }
}

TEST(IsolateRequestUrl, ForwardedHeadersTrustedOnlyByTheSecuritySetting) {
  site::config::SecurityConfig security;
  // A default configuration names no proxy header, so forwarded headers must be off unless someone
  // opts in.
  EXPECT_FALSE(BuildSettings::from(security).trust_forwarded_headers);
  security.trusted_proxy_header = "x-forwarded-for";
  EXPECT_TRUE(BuildSettings::from(security).trust_forwarded_headers);
}

// build_url quietly falls back on a bad ORIGIN, whereas check_origin returns a message for it. An
// absent ORIGIN is fine and gives nullopt, but one that is set to an empty string is reported.
TEST(IsolateRequestUrl, OriginCheckAtStartUp) {
  EXPECT_EQ(check_origin(std::nullopt), std::nullopt);
  EXPECT_EQ(check_origin(EnvMap{{"PORT", "1"}}), std::nullopt);
  EXPECT_EQ(check_origin(origin_env("https://example.com/app")), std::nullopt);
  for (const char* bad : {"localhost:5173", "127.0.0.1:5173", "file:///tmp", "", "ftp://x"}) {
    auto msg = check_origin(origin_env(bad));
    // ASSERT, because the next line dereferences the message.
    ASSERT_TRUE(msg.has_value()) << bad;
    EXPECT_NE(msg->find("ORIGIN"), std::string::npos) << *msg;
  }
  // The host is lowercased, 443 is dropped as the https default, and path, query and fragment are
  // discarded.
  auto parsed = parse_origin("https://Example.com:443/x?y#z");
  ASSERT_TRUE(parsed);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*parsed, (Origin{"https", "example.com"}));
}

// Names are matched without regard to case and stored in lowercase, so these nine header lines
// collapse into six entries.
TEST(IsolateRequestHeaders, RepeatsJoinedAndBytesKept) {
  const Headers headers = {
      {"Accept", "text/html"},
      {"X-Tag", "a"},
      {"accept", "application/json"},
      {"Cookie", "a=1"},
      {"COOKIE", "b=2"},
      {"x-tag", "b"},
      {"X-Name", "caf\xC3\xA9"},   // UTF-8 bytes
      {"X-Latin", "\xE9t\xE9"},     // lone Latin-1 bytes
      {"X-Empty", ""},
  };
  auto map = build_header_map(headers);
  EXPECT_EQ(map.at("accept"), "text/html, application/json");
  // Cookie pairs are separated by semicolons, so a comma join would run into the cookie's value.
  EXPECT_EQ(map.at("cookie"), "a=1; b=2");
  // Values keep their arrival order even when other headers stand between the repeats.
  EXPECT_EQ(map.at("x-tag"), "a, b");
  // Every byte becomes the code point of the same number: JavaScript sees the raw bytes.
  EXPECT_EQ(map.at("x-name"), "caf\xC3\x83\xC2\xA9");
  // The single byte E9 becomes U+00E9, which is C3 A9 in UTF-8. The map therefore holds valid
  // UTF-8 even when the header did not.
  EXPECT_EQ(map.at("x-latin"), "\xC3\xA9t\xC3\xA9");
  // at() throws on a missing key, so this also shows that an empty header is kept rather than
  // dropped.
  EXPECT_EQ(map.at("x-empty"), "");
  EXPECT_EQ(map.size(), 6u);
}

struct BodyCase {
  const char* name;
  std::string content_type;
  std::string body;
};

// Every non-empty body reaches the isolate once, as its bytes, whatever its type says; the
// isolate's Request decodes them when the application asks.
TEST(IsolateRequestBody, EveryBodyTravelsAsItsBytes) {
  const std::string binary("\xFF\xFE", 2);
  // The JSON rows would expose any parsing on the way: re-serialising would lose the outer blanks,
  // and the cut-off or 5000-deep input could be rejected.
  const std::vector<BodyCase> cases = {
      {"empty json", "application/json", ""},
      {"empty text", "text/plain", ""},
      {"json with charset", "application/json; charset=utf-8", R"( {"b":1,"a":[true]} )"},
      {"invalid json", "application/json", "{\"a\":"},
      {"json too deep", "application/json", std::string(5000, '[') + std::string(5000, ']')},
      {"multipart", "multipart/form-data; boundary=xyz", "0123456789"},
      {"no type, ascii", "", "hello"},
      {"binary", "application/octet-stream", binary},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    // Filled beforehand so the check below proves that classify_body clears an earlier value.
    r.body = common::Json("left over");
    classify_body(c.content_type, c.body, r);
    EXPECT_FALSE(r.body) << c.name;
    // An empty body leaves raw_body unset, not set to an empty buffer.
    EXPECT_EQ(r.raw_body.has_value(), !c.body.empty()) << c.name;
    if (r.raw_body) {
      EXPECT_EQ(std::string(r.raw_body->begin(), r.raw_body->end()), c.body) << c.name;
    }
  }
}

// The bytes move into the record: the buffer the body was read into is the one handed on.
TEST(IsolateRequestBody, BytesAreMovedNotCopied) {
  Bytes body(1 << 20, 'x');
  // Taken before the move, since the contents of body can't be relied on afterwards.
  const auto* data = body.data();
  HttpRequest r;
  classify_body("text/plain", std::move(body), r);
  ASSERT_TRUE(r.raw_body);
  EXPECT_EQ(r.raw_body->data(), data);
}

TEST(IsolateRequestBuild, WholeRecord) {
  const Headers headers = {{"Host", "app.local:4173"}, {"Content-Type", "text/plain"}, {"X-A", "1"}};
  // The unusable ORIGIN doesn't fail the build; the URL comes from the Host header instead.
  auto r = build_http_request("PATCH", "/items/7?full=1", headers, "hi", origin_env("not a url"), {});
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.url, "http://app.local:4173/items/7?full=1");
  EXPECT_EQ(r.headers.at("host"), "app.local:4173");
  EXPECT_EQ(r.headers.at("x-a"), "1");
  EXPECT_FALSE(r.body);
  ASSERT_TRUE(r.raw_body);
  EXPECT_EQ(r.raw_body->size(), 2u);
}

// Over the wire: the body is read under the route's limit (413 past it), repeated header lines
// are joined, and the URL comes from the request's own host.
TEST(IsolateRequestBuild, FromAnHttpRequest) {
  common::http::Router router;
  router.body_limit(16).post("/echo", [](common::http::Request& req) -> common::async::Task<common::http::Reply> {
    // Reading the body can fail, so the result is checked before use and its error becomes the
    // reply, which is how the 413 below arises.
    auto built = co_await build_http_request(req, std::nullopt, BuildSettings{});
    if (!built) co_return common::http::Reply::from_error(built.error());
    common::Json out = common::Json::object();
    out["method"] = built->method;
    out["url"] = built->url;
    out["cookie"] = built->headers["cookie"];
    // An unset body is reported as null, so the client can see that the JSON was not parsed.
    out["body"] = built->body ? *built->body : common::Json();
    out["raw"] = built->raw_body ? built->raw_body->size() : 0;
    co_return common::http::Reply::json(200, out);
  });
  // The router is moved into the server, so its routes must be registered before this line.
  http_test::TestServer server(std::move(router));
  http_test::Client client(server.port());
  // The Host names port 8080 whatever port the server listens on, so the expected URL can only
  // come from the header. The body is exactly 8 bytes, matching Content-Length and the expected
  // "raw".
  auto ok = client.request(
      "POST /echo?x=1 HTTP/1.1\r\nHost: app.test:8080\r\nCookie: a=1\r\nCookie: b=2\r\n"
      "Content-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\": 1}");
  ASSERT_EQ(ok.result_int(), 200) << ok.body();
  EXPECT_EQ(common::Json::parse(ok.body()),
            common::Json::parse(R"({"method":"POST","url":"http://app.test:8080/echo?x=1","cookie":"a=1; b=2",
                                    "body":null,"raw":8})"));
  // 17 bytes, one more than the route's limit of 16.
  auto big = client.request("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n12345678901234567");
  EXPECT_EQ(big.result_int(), 413);
}

}  // namespace
}  // namespace request_service::isolate_request
