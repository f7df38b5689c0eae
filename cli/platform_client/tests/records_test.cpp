// Decoding of a key listing's reply and the path segments of names.
#include <gtest/gtest.h>

#include "cli/platform_client/kv_records.hpp"
#include "cli/platform_client/path_segment.hpp"

namespace brisendal::platform_client {
namespace {

using common::Json;

// The four records cover an expiration that is a number, null, absent and negative. Unknown
// members at the top level and inside a record must not disturb decoding.
TEST(KvListResponse, DecodesWhatItNamesAndIgnoresTheRest) {
  auto decoded = KvListResponse::from_json(Json::parse(R"({
    "success": true, "extra": [1],
    "result": [
      {"name": "a", "expiration": 1700000000, "metadata": {"m": 1}, "other": 2},
      {"name": "b", "expiration": null, "metadata": null},
      {"name": "c"},
      {"name": "d", "expiration": -5}
    ],
    "result_info": {"count": 4, "cursor": "next"}})"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->result.size(), 4u);
  EXPECT_TRUE(decoded->success);
  EXPECT_EQ(decoded->result[0].expiration, 1700000000);
  EXPECT_EQ(decoded->result[0].metadata, Json::parse(R"({"m":1})"));
  // A null member and an absent one must be indistinguishable after decoding: both leave the
  // optional empty.
  EXPECT_FALSE(decoded->result[1].expiration);
  EXPECT_FALSE(decoded->result[1].metadata);
  EXPECT_FALSE(decoded->result[2].expiration);
  EXPECT_EQ(decoded->result[3].expiration, -5);
  EXPECT_EQ(decoded->result_info.count, 4u);
  EXPECT_EQ(decoded->result_info.cursor, "next");

  // A false success flag is data, not a decoding error, and a null cursor means there is none.
  auto no_cursor = KvListResponse::from_json(
      Json::parse(R"({"success":false,"result":[],"result_info":{"count":0,"cursor":null}})"));
  ASSERT_TRUE(no_cursor.ok());
  EXPECT_FALSE(no_cursor->result_info.cursor);
}

// Each body has one fault, and the whole error text is compared, so the path to the member is part
// of the contract. Indexes count from zero: a bad name in the second record is reported as
// "result[1].name".
TEST(KvListResponse, RefusesMissingOrMistypedMembers) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The expiration has to be a JSON integer: 2.0 is refused although its value is whole, and
  // 9223372036854775808 because it is one above the largest signed 64-bit number.
  const Case cases[] = {
      {R"({"success":true,"result":[]})", "result_info: missing"},
      {R"({"result":[],"result_info":{"count":0}})", "success: missing"},
      {R"({"success":1,"result":[],"result_info":{"count":0}})", "success: expected a boolean"},
      {R"({"success":true,"result_info":{"count":0}})", "result: missing"},
      {R"({"success":true,"result":{},"result_info":{"count":0}})", "result: expected an array"},
      {R"({"success":true,"result":[{"expiration":1}],"result_info":{"count":1}})", "result[0].name: missing"},
      {R"({"success":true,"result":[{"name":"a"},{"name":7}],"result_info":{"count":2}})",
       "result[1].name: expected a string"},
      {R"({"success":true,"result":["a"],"result_info":{"count":1}})", "result[0]: expected an object"},
      {R"({"success":true,"result":[{"name":"a","expiration":1.5}],"result_info":{"count":1}})",
       "result[0].expiration: expected a 64-bit integer"},
      {R"({"success":true,"result":[{"name":"a","expiration":2.0}],"result_info":{"count":1}})",
       "result[0].expiration: expected a 64-bit integer"},
      {R"({"success":true,"result":[{"name":"a","expiration":9223372036854775808}],"result_info":{"count":1}})",
       "result[0].expiration: expected a 64-bit integer"},
      {R"({"success":true,"result":[{"name":"a","expiration":"1"}],"result_info":{"count":1}})",
       "result[0].expiration: expected a 64-bit integer"},
      {R"({"success":true,"result":[],"result_info":{}})", "result_info.count: missing"},
      {R"({"success":true,"result":[],"result_info":{"count":-1}})", "result_info.count: expected an unsigned integer"},
      {R"({"success":true,"result":[],"result_info":{"count":0,"cursor":5}})", "result_info.cursor: expected a string"},
      {R"([2])", "reply: expected an object"},
  };
  for (const auto& c : cases) {
    auto decoded = KvListResponse::from_json(Json::parse(c.body));
    ASSERT_FALSE(decoded.ok()) << c.body;
    EXPECT_EQ(decoded.error(), c.error) << c.body;
  }
  // The largest values that still fit. The expiration is one below the refused case above; the
  // count exceeds the signed range and so must be read as unsigned.
  auto largest = KvListResponse::from_json(Json::parse(
      R"({"success":true,"result":[{"name":"a","expiration":9223372036854775807}],"result_info":{"count":18446744073709551615}})"));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->result[0].expiration, INT64_MAX);
  EXPECT_EQ(largest->result_info.count, UINT64_MAX);
}

TEST(PathSegment, EncodesEverythingButUnreservedBytes) {
  // Encoding works on bytes: "é" is two in UTF-8 and gives two escapes. "%" is itself escaped, so
  // "%41" becomes "%2541" and decodes back to "%41". Only "." and ".." get their dots encoded;
  // "..." and "a.b" stay as they are. The explicit length 3 keeps the zero byte, at which a plain
  // literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"user:1", "user%3A1"},   {"a/b", "a%2Fb"},     {"a#b", "a%23b"}, {"a?b", "a%3Fb"},
      {"%41", "%2541"},         {" ", "%20"},         {"é", "%C3%A9"},  {".", "%2E"},
      {"..", "%2E%2E"},         {"...", "..."},       {"a.b", "a.b"},   {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},                 {std::string("a\0b", 3), "a%00b"},      {"+&=;", "%2B%26%3D%3B"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_path_segment(text), encoded) << text;
}

}  // namespace
}  // namespace brisendal::platform_client
