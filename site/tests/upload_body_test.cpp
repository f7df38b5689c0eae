// Locating an upload record's top-level "data" string in a JSON body (object and array forms,
// "data" nested elsewhere, escapes, faults that leave it to the full reader) and reading a JSON
// string's content back in runs with its escapes undone.
#include "site/upload_body.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace site::upload_body {
namespace {

// Wraps inner in depth arrays, to push a document below or past the scanner's nesting limit.
std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(UploadBodyScanner, FindsTheTopLevelDataString) {
  struct Row {
    const char* name;
    std::string json;
    std::optional<std::string> content;  // nullopt: no data string located
  };
  // Nested values must not be mistaken for the record's own: in the array after a nested array,
  // the inner comma does not advance the element index, so "AA==" is passed over. A quote after an
  // odd run of backslashes does not close the string, while the one after the two in the escaped
  // quote row does. The last two rows lie on either side of the limit of 512 open containers, with
  // the outer object counted.
  const std::vector<Row> rows = {
      {"object", R"({"key":"k","data":"QQ==","content_type":"t"})", "QQ=="},
      {"data first, blanks around", " {\n \"data\" :\t\"QQ==\" , \"key\":\"k\"}\n", "QQ=="},
      {"array form", R"(["k","QQ==","t",{"a":"b"}])", "QQ=="},
      {"array after a nested array", R"([["x","AA=="],"QQ==","t",null])", "QQ=="},
      {"data inside metadata first", R"({"metadata":{"data":"AA=="},"data":"QQ=="})", "QQ=="},
      {"data only inside metadata", R"({"key":"k","metadata":{"data":"AA=="}})", std::nullopt},
      {"data in a nested array", R"({"x":[{"data":"AA=="}],"data":"QQ=="})", "QQ=="},
      {"escaped key", R"({"d\u0061ta":"QQ=="})", "QQ=="},
      {"longer key", R"({"data2":"AA==","data":"QQ=="})", "QQ=="},
      {"escapes kept in content", R"({"data":"Q\/Q=\u003d"})", R"(Q\/Q=\u003d)"},
      {"escaped quote and backslash", R"({"data":"a\"b\\"})", R"(a\"b\\)"},
      {"text after the data is not read", R"({"data":"QQ==" garbage)", "QQ=="},
      {"UTF-8 and a surrogate pair", "{\"data\":\"\xc3\xa9\\ud83d\\ude00\"}", "\xc3\xa9\\ud83d\\ude00"},
      {"data a number", R"({"data":12,"key":"k"})", std::nullopt},
      {"data null", R"({"data":null})", std::nullopt},
      {"data an object", R"({"data":{"x":"QQ=="}})", std::nullopt},
      {"no data", R"({"key":"k"})", std::nullopt},
      {"a lone string", R"("data")", std::nullopt},
      {"short array", R"(["k"])", std::nullopt},
      {"bad escape", R"({"data":"QQ\x=="})", std::nullopt},
      {"short unicode escape", R"({"data":"\u00"})", std::nullopt},
      {"lone low surrogate", R"({"data":"\udc00"})", std::nullopt},
      {"high surrogate without its pair", R"({"data":"\ud800QQ"})", std::nullopt},
      {"raw line break", "{\"data\":\"QQ\n==\"}", std::nullopt},
      {"invalid UTF-8", "{\"data\":\"\xc3(\"}", std::nullopt},
      {"truncated inside the data", R"({"data":"QQ=)", std::nullopt},
      {"truncated before the data", R"({"key":"k",)", std::nullopt},
      {"missing colon", R"({"data" "QQ=="})", std::nullopt},
      {"missing comma", R"({"a":1 "data":"QQ=="})", std::nullopt},
      {"trailing comma", R"({"a":1,})", std::nullopt},
      {"mismatched bracket", R"({"a":[1},"data":"QQ=="})", std::nullopt},
      {"byte order mark", "\xef\xbb\xbf{\"data\":\"QQ==\"}", "QQ=="},
      {"byte order mark alone", "\xef\xbb\xbf", std::nullopt},
      {"deep metadata first", "{\"m\":" + nested(100, "1") + ",\"data\":\"QQ==\"}", "QQ=="},
      {"too deep to follow", "{\"m\":" + nested(600, "1") + ",\"data\":\"QQ==\"}", std::nullopt},
  };
  for (const auto& r : rows) {
    auto token = find_data_string(r.json);
    // Stops the test on a mismatch, so the dereference of r.content below cannot meet an empty
    // optional.
    ASSERT_EQ(token.has_value(), r.content.has_value()) << r.name;
    if (token) {
      EXPECT_EQ(token->content(r.json), *r.content) << r.name;
      // begin is the opening quote and end is one past the closing one: in {"data":"QQ=="} they
      // are 8 and 14, which leaves four characters of content.
      EXPECT_EQ(r.json[token->begin], '"') << r.name;
      EXPECT_EQ(r.json[token->end - 1], '"') << r.name;
    }
  }
}

// Reads the runs to the end and joins them. max must be above zero, since next(0) returns an empty
// run, which here means the end.
std::string joined(DataRuns runs, std::size_t max) {
  std::string out;
  for (;;) {
    auto run = runs.next(max);
    if (!run) return "<malformed>";
    if (run->empty()) return out;
    // An escape comes whole even when max is smaller, and a surrogate pair becomes four UTF-8
    // bytes.
    EXPECT_LE(run->size(), std::max<std::size_t>(max, 4));
    // Copied at once, because the run may view the reader's escape buffer, which a later call to
    // next overwrites.
    out += *run;
  }
}

TEST(UploadBodyRuns, UndoEscapesInAnySizeOfRun) {
  struct Row {
    std::string content;
    std::string text;
  };
  // The explicit length 7 counts one byte for a, two for the accented letter and four for the
  // surrogate pair. The NUL is added separately.
  const std::vector<Row> rows = {
      {"QQ==", "QQ=="},
      {R"(Q\/Q\u003d=)", "Q/Q=="},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(a\u00e9\ud83d\ude00\u0000z)", std::string("a\xc3\xa9\xf0\x9f\x98\x80", 7) + std::string(1, '\0') + "z"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(valid_string_content(r.content)) << r.content;
    // The joined text must not depend on where runs are cut. With max 64 the second row comes as
    // Q, /, Q, = and =, since a plain slice stops at the next backslash.
    for (std::size_t max : {1, 2, 3, 64}) EXPECT_EQ(joined(DataRuns(r.content, true), max), r.text) << r.content;
  }
  // Plain text is handed out as it is, backslashes included.
  EXPECT_EQ(joined(DataRuns(R"(a\/b)", false), 1), R"(a\/b)");
  // The run "a" is handed out before the bad escape is reached, so a reader learns of the fault
  // only partway through.
  EXPECT_EQ(joined(DataRuns(R"(a\qb)", true), 8), "<malformed>");
}

}  // namespace
}  // namespace site::upload_body
