// The fetch op's own rules before and after the exchange: method, headers, time limit, body,
// the absolute-URL test, the result shape and the diagnostic lines (with secrets left out).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/testing/env_guard.hpp"
#include "runtime/ops/web_apis/fetch.hpp"

namespace {

namespace wa = runtime::ops::web_apis;
using runtime::host::OpErrorKind;
using namespace std::chrono_literals;

// Sets BRISENDAL_DEBUG_FETCH (nullptr: unsets it) for one scope, then puts back what was there.
class DebugEnv {
 public:
  // nullptr becomes nullopt and unsets the variable, whereas "" sets it to an empty value;
  // DebugSwitchValues tests both.
  explicit DebugEnv(const char* value)
      : guard_("BRISENDAL_DEBUG_FETCH",
               value ? std::optional<std::string>(value) : std::nullopt) {}

 private:
  common::testing::EnvGuard guard_;
};

// Runs prepare_fetch with the debug switch unset and its stderr lines swallowed. It is for options
// that must be accepted; tests of refused input call prepare_fetch directly.
wa::PreparedFetch prepare(const common::Json& options, const std::string& url = "http://h/p") {
  DebugEnv env(nullptr);
  ::testing::internal::CaptureStderr();
  auto r = wa::prepare_fetch(url, options, wa::FetchSettings{});
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

TEST(FetchOp, MethodNormalisation) {
  // Strings that are valid method names are upper-cased. Empty or invalid strings and values of
  // other types fall back to GET instead of failing.
  const std::pair<common::Json, std::string> cases[] = {
      {"post", "POST"}, {"GeT", "GET"}, {"patch", "PATCH"}, {"M-SEARCH", "M-SEARCH"},
      {"poſt", "POST"},  // full Unicode upper-casing: long s becomes S
      {"", "GET"}, {"bad method", "GET"}, {"é", "GET"}, {5, "GET"}, {nullptr, "GET"},
  };
  for (const auto& [method, expected] : cases) {
    EXPECT_EQ(wa::normalize_method(method), expected) << method.dump();
    EXPECT_EQ(prepare({{"method", method}}).request.method, expected);
  }
  EXPECT_EQ(prepare(common::Json::object()).request.method, "GET");
  // Options that are null count as an empty object.
  EXPECT_EQ(prepare(nullptr).request.method, "GET");
}

TEST(FetchOp, HeadersLowerCasedWithoutHostAndLength) {
  const common::Json options = {
      {"headers",
       {{"X-First", "1"}, {"Host", "evil"}, {"CONTENT-LENGTH", "9"}, {"n", 5}, {"Accept", "a/b"}}}};
  // Host and content-length are dropped whatever their case, and "n" because its value is not a
  // string. x-first stays ahead of accept, so the caller's order is kept and not sorted.
  const wa::HeaderList expected = {{"x-first", "1"}, {"accept", "a/b"}};
  EXPECT_EQ(prepare(options).request.headers, expected);
  // Headers that are not an object are ignored, not refused.
  EXPECT_TRUE(prepare({{"headers", "x: y"}}).request.headers.empty());
}

TEST(FetchOp, TimeLimitOnlyFromWholeNonNegativeNumbers) {
  // 1500.0 counts as whole and is taken; 1500.5, -5, the string "100" and null each give the
  // default. Zero is a real limit and is kept.
  const std::pair<common::Json, std::chrono::milliseconds> cases[] = {
      {100, 100ms}, {0, 0ms}, {1500.0, 1500ms}, {1500.5, wa::kDefaultFetchTimeout},
      {-5, wa::kDefaultFetchTimeout}, {"100", wa::kDefaultFetchTimeout},
      {nullptr, wa::kDefaultFetchTimeout},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(prepare({{"timeoutMs", value}}).request.timeout, expected) << value.dump();
  }
  DebugEnv env(nullptr);
  ::testing::internal::CaptureStderr();
  // With no timeoutMs in the options, the limit from the settings applies in place of the built-in
  // default.
  auto bounded = wa::prepare_fetch("http://h/", common::Json::object(), wa::FetchSettings{250ms});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bounded->request.timeout, 250ms);
}

TEST(FetchOp, BodyIsStrictBase64) {
  EXPECT_EQ(prepare({{"body", "aGk="}}).request.body, (std::vector<std::uint8_t>{'h', 'i'}));
  // An empty string is a body of zero bytes, while a number or a missing key means no body at all;
  // the optional keeps the two apart.
  EXPECT_EQ(prepare({{"body", ""}}).request.body, std::vector<std::uint8_t>{});
  EXPECT_FALSE(prepare({{"body", 12}}).request.body.has_value());
  EXPECT_FALSE(prepare(common::Json::object()).request.body.has_value());

  DebugEnv env(nullptr);
  // In turn: missing padding, padding in the middle, a space, and leftover bits that are not zero.
  // In "aGl=" the last letter stands for 37 (100101), whose two low bits are unused and must be 0;
  // "aGk=" has 36 (100100) there and is valid.
  for (const char* bad : {"aGk", "a=Gk", "aG k=", "aGl="}) {
    ::testing::internal::CaptureStderr();
    auto r = wa::prepare_fetch("http://h/", {{"body", bad}}, wa::FetchSettings{});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, OpErrorKind::InvalidInput);
    EXPECT_TRUE(r.error().message.starts_with("Invalid base64 request body: ")) << r.error().message;
  }
}

TEST(FetchOp, UrlMustBeAbsoluteHttp) {
  DebugEnv env(nullptr);
  for (const std::string url : {"", "/api/x", "HTTP://h/", "ftp://h/x", "file:///etc/passwd"}) {
    ::testing::internal::CaptureStderr();
    auto r = wa::prepare_fetch(url, common::Json::object(), wa::FetchSettings{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind, OpErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "URL must be absolute, got: " + url);
    // The URL is logged before it is tested, so a refused one yields both lines even with
    // debugging off.
    EXPECT_EQ(err, "[op_fetch] Fetching URL: " + url + "\n[op_fetch] ERROR: URL is not absolute: " +
                       url + "\n");
  }
}

TEST(FetchOp, RedactedUrls) {
  // Everything from the first ? or # is cut and the user part before the host is removed; the port
  // and path stay. Relative and empty input pass through the same rules without an error.
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@example.com:8443/a/b?token=s3cret#frag", "https://example.com:8443/a/b"},
      {"http://example.com?x=1", "http://example.com"},
      {"http://example.com/p#h", "http://example.com/p"},
      {"/rel?q=1", "/rel"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(wa::redact_url(in), out) << in;
}

TEST(FetchOp, DebugSwitchValues) {
  // Only "1" and "true" in any letter case switch it on. An empty value counts as off, just like
  // an unset one.
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"true", true}, {"TRUE", true}, {"True", true},
      {"yes", false}, {"0", false}, {"", false}, {nullptr, false},
  };
  for (const auto& [value, on] : cases) {
    DebugEnv env(value);
    EXPECT_EQ(wa::fetch_debug_enabled(), on) << (value ? value : "(unset)");
  }
}

TEST(FetchOp, DebugLinesHideQueriesCredentialsAndBodies) {
  const common::Json options = {{"method", "POST"},
                                {"headers", {{"authorization", "Bearer s3cret"}, {"x-a", "1"}}},
                                {"body", "c2VjcmV0"}};
  {
    DebugEnv env("TRUE");
    ::testing::internal::CaptureStderr();
    auto r = wa::prepare_fetch("https://u:p@h.example/path?key=s3cret", options, wa::FetchSettings{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->debug);
    // Header names stay readable and only the sensitive value is replaced, so x-a keeps its "1".
    // The body is hidden as a whole, and the URL has lost its user part and query.
    EXPECT_EQ(err,
              "[op_fetch] BEGIN url=https://h.example/path raw_options={\"method\":\"POST\","
              "\"headers\":{\"authorization\":\"[redacted]\",\"x-a\":\"1\"},\"body\":\"[redacted]\"}\n");
  }
  {
    DebugEnv env("yes");
    ::testing::internal::CaptureStderr();
    auto r = wa::prepare_fetch("https://h.example/path?key=s3cret", options, wa::FetchSettings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[op_fetch] Fetching URL: https://h.example/path\n");
    // With the switch off only the short line with the redacted URL appears, and the prepared
    // request carries that state in its debug member.
    EXPECT_FALSE(r->debug);
  }
}

TEST(FetchOp, ResultShapeAndEndLine) {
  wa::FetchResponse response;
  response.status = 404;
  // Chosen to cover a name repeated in different case, a value with bytes outside ASCII and a
  // value with a tab.
  response.headers = {{"Set-Cookie", "a=1"},  {"Content-Type", "text/plain"},
                      {"set-cookie", "b=2"},  {"X-Bin", "caf\xc3\xa9"},
                      {"X-Tab", "a\tb"}};
  response.body = {'h', 'i'};
  response.head_elapsed = 12ms;

  ::testing::internal::CaptureStderr();
  const common::Json quiet = wa::fetch_result(false, "http://h/x?q=1", response);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // "headers" keeps one entry per lower-cased name and the last value wins, so set-cookie is
  // "b=2"; "headerList" keeps both in order. x-bin is left out of both for its non-ASCII value,
  // while the tab is allowed.
  const common::Json expected = common::Json::parse(R"({
    "body": "aGk=", "status": 404, "statusText": "Not Found",
    "headers": {"set-cookie": "b=2", "content-type": "text/plain", "x-tab": "a\tb"},
    "headerList": [["set-cookie", "a=1"], ["content-type", "text/plain"], ["set-cookie", "b=2"],
                   ["x-tab", "a\tb"]]})");
  EXPECT_EQ(quiet, expected);

  ::testing::internal::CaptureStderr();
  wa::fetch_result(true, "http://h/x?q=1", response);
  // The cookie is hidden in the log line only; the result above still holds it. Two body bytes
  // encode to "aGk=", hence a length of 4, and head_elapsed supplies ms=12.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[op_fetch] END url=http://h/x status=404 ms=12 headers={\"set-cookie\": \"[redacted]\", "
            "\"content-type\": \"text/plain\", \"x-tab\": \"a\\tb\"} body_b64_len=4\n");

  response.status = 599;
  EXPECT_EQ(wa::fetch_result(false, "http://h/", response)["statusText"], "");
}

}  // namespace
