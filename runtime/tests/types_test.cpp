// Runtime types: display and debug texts of RuntimeError, JSON form of HttpRequest.
#include <gtest/gtest.h>

#include <system_error>

#include "runtime/isolate/types.hpp"

namespace {

using runtime::types::HttpRequest;
using runtime::types::RuntimeError;

// Compares the text forms of runtime errors and HTTP requests, and the result of a header lookup,
// with exact expected values. The tests share no state: each builds its own values and checks them
// directly or walks a local table of cases. For errors there are two separate renderings, a
// display sentence and a structural debug form, and they treat a nested cause differently. Request
// JSON is compared as a whole string, so key order, spacing and escaping are all part of what is
// pinned down.
TEST(RuntimeErrorText, DisplayTextOfEveryKind) {
  // A two-level chain: display texts stop at the outer message, so execution("t1", cause) ends in
  // "inner" and "root" appears in none of them.
  const common::ErrorValue cause("inner", common::ErrorValue("root"));
  const struct {
    RuntimeError error;
    const char* text;
  } cases[] = {
      {RuntimeError::module_resolution("m"), "Module resolution error: m"},
      {RuntimeError::bundle_validation("b"), "Bundle validation error: b"},
      {RuntimeError::worker_creation(cause), "Worker creation failed: inner"},
      {RuntimeError::bundle_loading("bundle.js", cause),
       "Bundle loading failed for path bundle.js: inner"},
      {RuntimeError::execution("t1", cause), "JavaScript execution failed for tenant t1: inner"},
      {RuntimeError::resource_limit("mem"), "Resource limit exceeded: mem"},
      {RuntimeError::timeout(1500), "Worker timeout after 1500ms"},
      {RuntimeError::invalid_bundle(), "Invalid bundle format: missing handleRequest export"},
      {RuntimeError::request_execution("Event loop failed: x"),
       "Request execution failed: Event loop failed: x"},
      {RuntimeError::configuration("c"), "Configuration error: c"},
      {RuntimeError::serialization("bad json"), "Serialization error: bad json"},
      {RuntimeError::io("No such file or directory"), "IO error: No such file or directory"},
      {RuntimeError::worker_communication("gone"), "Worker communication error: gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The overload taking a std::error_code must give the same text as the string one above; the
  // wording itself comes from the platform's message for that code.
  EXPECT_EQ(RuntimeError::io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
            "IO error: No such file or directory");
}

// The shape follows the kind: a bare name without data, braces with field names, or parentheses
// around a single unnamed value.
TEST(RuntimeErrorText, DebugFormsAreStructural) {
  EXPECT_EQ(RuntimeError::invalid_bundle().debug(), "InvalidBundle");
  EXPECT_EQ(RuntimeError::timeout(1500).debug(), "Timeout { timeout_ms: 1500 }");
  EXPECT_EQ(RuntimeError::bundle_validation("a\"b\\").debug(),
            "BundleValidation(\"a\\\"b\\\\\")");
  EXPECT_EQ(RuntimeError::request_execution("d").debug(), "RequestExecution { details: \"d\" }");
  const std::string loading =
      RuntimeError::bundle_loading("bundle.js", common::ErrorValue("outer", common::ErrorValue("why")))
          .debug();
  // rfind with start position 0 can only match at the beginning, so this is a prefix check that
  // leaves the rendering of the source open.
  EXPECT_EQ(loading.rfind("BundleLoading { path: \"bundle.js\", source: ", 0), 0u) << loading;
  // Unlike the display text, the debug form has to reach the inner cause.
  EXPECT_NE(loading.find("why"), std::string::npos) << loading;
}

TEST(HttpRequestJson, KeyOrderBodyAndRawBody) {
  // The two absent optionals differ in the output: a missing body is written as null, a missing
  // raw_body leaves its key out.
  HttpRequest bare{"GET", "http://x/", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(bare.to_json(), R"({"method":"GET","url":"http://x/","headers":{},"body":null})");

  // A raw_body that is present but empty still writes its key, as [], so it stays distinct from an
  // absent one.
  HttpRequest empty_raw = bare;
  empty_raw.raw_body = std::vector<std::uint8_t>{};
  EXPECT_EQ(empty_raw.to_json(),
            R"({"method":"GET","url":"http://x/","headers":{},"body":null,"raw_body":[]})");

  // "z" stays ahead of "a", so object keys keep their insertion order instead of being sorted; raw
  // bytes become decimal numbers.
  HttpRequest both = bare;
  both.body = common::Json::parse(R"({"z":1,"a":[true,null]})");
  both.raw_body = std::vector<std::uint8_t>{0, 13, 255};
  EXPECT_EQ(both.to_json(), R"({"method":"GET","url":"http://x/","headers":{},)"
                            R"("body":{"z":1,"a":[true,null]},"raw_body":[0,13,255]})");
}

TEST(HttpRequestJson, StringEscaping) {
  // Backslash followed by n gets its backslash doubled, while a real newline becomes \n. U+2028
  // and other non-ASCII text pass through as raw UTF-8. The literals are split after a hex escape
  // because a following "e" would be read as another hex digit.
  const struct {
    std::string value;
    std::string json;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"two-char \\n", R"("two-char \\n")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {"sep\xE2\x80\xA8" "end", "\"sep\xE2\x80\xA8" "end\""},
      {"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "\"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    // The same value goes in as a header and as the body, so both places must escape it alike.
    HttpRequest r{"POST", "http://x/", {{"x-h", c.value}}, common::Json(c.value), std::nullopt};
    EXPECT_EQ(r.to_json(), R"({"method":"POST","url":"http://x/","headers":{"x-h":)" + c.json +
                               R"(},"body":)" + c.json + "}");
  }
}

TEST(HttpResponseHeaders, FindHeaderIgnoresCaseAndTakesTheFirstLine) {
  // Two entries differ only in case; a lookup of "SET-COOKIE" must return "a=1", the earlier one.
  const runtime::types::HeaderList headers = {
      {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"content-type", "text/plain"}};
  // The misses show that the whole name must match: a prefix, a trailing space and an empty name
  // find nothing.
  const struct {
    const char* name;
    const char* value;  // null: not found
  } cases[] = {{"Content-Type", "text/plain"}, {"CONTENT-TYPE", "text/plain"},
               {"SET-COOKIE", "a=1"},          {"content-typ", nullptr},
               {"content-type ", nullptr},     {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string* found = runtime::types::find_header(headers, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the pointer.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, c.value);
    }
  }
}

}  // namespace
