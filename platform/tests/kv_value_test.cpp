/*
 * Checks the rules beneath the store as plain functions, with no database. Values go from JSON to
 * a Value, then to bytes plus a type tag, and back again; malformed bytes and tags are fed
 * straight to the decoder. Further tables pin the size limit, the key and namespace rules, and the
 * cursors that tie a list position to one tenant and namespace. Most tests loop over a table whose
 * expected text doubles as a marker for success or failure.
 */
#include "platform/kv/value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "common/base64.hpp"

namespace platform::kv {
namespace {

using common::Json;
using error::PlatformErrorKind;

// Takes a value through its stored form and back. If decoding fails, the failure is recorded and a
// default Value is returned so the caller can go on.
Value round_trip(const Value& v) {
  auto stored = serialize_value(v);
  EXPECT_TRUE(stored.ok());
  auto back = deserialize_value(stored->bytes, stored->type_tag);
  EXPECT_TRUE(back.ok());
  return back.ok() ? *back : Value();
}

TEST(KvValue, JsonAndStoredRoundTrips) {
  struct Case {
    std::string json_text;
    std::string tag;
    std::string stored_hex;  // empty: not checked
    std::string back_text;
  };
  // Numbers are stored as eight-byte little-endian doubles: 42.0 is 0x4045000000000000, so its
  // bytes end in 45 40. This is also why 42 comes back as 42.0. Arrays share the "object" tag, and
  // object keys keep their order.
  const std::vector<Case> cases = {
      {"\"hi\"", "string", "6869", "\"hi\""},
      {"\"\"", "string", "", "\"\""},
      {"null", "null", "", "null"},
      {"true", "boolean", "01", "true"},
      {"false", "boolean", "00", "false"},
      {"42", "number", "0000000000004540", "42.0"},
      {"-1", "number", "000000000000f0bf", "-1.0"},
      {"0.1", "number", "9a9999999999b93f", "0.1"},
      {"[1,\"a\",null]", "object", "", "[1,\"a\",null]"},
      {"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}", "object", "", "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    Value v = Value::from_json_value(Json::parse(c.json_text));
    auto stored = serialize_value(v);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->type_tag, c.tag);
    // An empty stored_hex usually means "not checked", but for null and the empty string the
    // stored bytes really are empty and must be compared.
    if (!c.stored_hex.empty() || c.tag == "null" || c.json_text == "\"\"") {
      EXPECT_EQ(common::hex::encode(stored->bytes), c.stored_hex);
    }
    Value back = round_trip(v);
    EXPECT_EQ(back.to_json_value().dump(), c.back_text);
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 2^53.
  EXPECT_EQ(round_trip(Value::from_json_value(Json::parse("9007199254740993"))).as_number(), 9007199254740992.0);
  // Compares bit patterns, so not even the last bit of 0.1 may change.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(round_trip(Value::number(0.1)).as_number()),
            std::bit_cast<std::uint64_t>(0.1));
}

TEST(KvValue, DecodingEdges) {
  struct Case {
    std::string bytes;
    std::string tag;
    std::string expect;  // JSON text of the value, or "!" + error display
  };
  std::string nan_bits(8, '\0');
  // The two highest bytes in little-endian order, giving 0x7ff8000000000000, a quiet NaN. JSON has
  // no NaN, so it prints as null.
  nan_bits[6] = static_cast<char>(0xf8);
  nan_bits[7] = static_cast<char>(0x7f);
  // Numbers need exactly eight bytes. Booleans look at the first byte only: 02 is true, while no
  // bytes, or 00 followed by 01, is false. Explicit lengths are given where a literal holds a zero
  // byte, which would otherwise cut the string short.
  const std::vector<Case> cases = {
      {nan_bits, "number", "null"},
      {std::string(7, '\0'), "number", "!Internal error: Invalid number data length"},
      {std::string(9, '\0'), "number", "!Internal error: Invalid number data length"},
      {"\x02", "boolean", "true"},
      {"", "boolean", "false"},
      {std::string("\0\1", 2), "boolean", "false"},
      {"whatever", "null", "null"},
      {"\xff", "string", "!Internal error: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82", "string", "!Internal error: Invalid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"{bad", "object", "!Serialization error:"},
      {"abc", "int", "!Internal error: Unknown value type: int"},
      {std::string("\0\xff", 2), "binary", "\"AP8=\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + ":" + c.expect);
    auto r = deserialize_value(c.bytes, c.tag);
    if (c.expect[0] == '!') {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 tests for a prefix, so the JSON parser's own wording after
      // "Serialization error:" is left open.
      EXPECT_EQ(r.error().to_string().rfind(c.expect.substr(1), 0), 0u) << r.error().to_string();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->to_json_value().dump(), c.expect);
    }
  }
}

TEST(KvValue, SizeLimit) {
  const std::uint64_t max = 1048576;
  struct Case {
    Value value;
    bool ok;
  };
  // The limit is inclusive: exactly max bytes pass and one more fails, for text and binary alike.
  const std::vector<Case> cases = {
      {Value::string(std::string(max, 'a')), true},
      {Value::string(std::string(max + 1, 'a')), false},
      {Value::null(), true},
      {Value::binary(std::vector<std::uint8_t>(max + 1)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.validate_size(max).ok(), c.ok);
  auto e = Value::string(std::string(max + 1, 'a')).validate_size(max);
  EXPECT_EQ(e.error().to_string(), "Value too large: 1048577 bytes (max: 1048576 bytes)");
  // {"a":1} counts 7 bytes.
  Value obj = Value::from_json_value(Json::parse("{\"a\":1}"));
  // An object is measured by its compact JSON text.
  EXPECT_TRUE(obj.validate_size(7).ok());
  EXPECT_EQ(obj.validate_size(6).error().to_string(), "Value too large: 7 bytes (max: 6 bytes)");
  // A number counts as its eight stored bytes, not as its one printed digit.
  EXPECT_TRUE(Value::number(1).validate_size(8).ok());
  EXPECT_FALSE(Value::number(1).validate_size(7).ok());
}

TEST(KvKeys, KeyAndNamespaceRules) {
  std::string three_byte;
  // 200 characters of three bytes make 600 bytes. They exceed the limit of 512 only because length
  // is counted in bytes, although the message says "chars".
  for (int i = 0; i < 200; ++i) three_byte += "\xe2\x82\xac";  // euro sign
  struct Case {
    bool is_namespace;
    std::string text;
    std::string error;  // empty: valid
  };
  // Keys may hold anything but newline, carriage return and NUL, so tabs, colons and escape bytes
  // pass. Namespaces allow Unicode letters and numerals plus '-' and '_'. Refusing ':' there
  // matters because cursors use it as their separator.
  const std::vector<Case> cases = {
      {false, "a:b/c d\te", ""},
      {false, std::string(512, 'k'), ""},
      {false, "\x1b[31mred", ""},
      {false, "", "Invalid key format: "},
      {false, std::string(513, 'k'), "Invalid key format: key too long: 513 chars"},
      {false, three_byte, "Invalid key format: key too long: 600 chars"},
      {false, "a\nb", "Invalid key format: key contains invalid characters"},
      {false, "a\rb", "Invalid key format: key contains invalid characters"},
      {false, std::string("a\0b", 3), "Invalid key format: key contains invalid characters"},
      {true, "users_v2-x", ""},
      {true, "\xce\xb1\xce\xb2\xce\xb3", ""},           // Greek letters
      {true, "\xd9\xa3\xe2\x85\xa0\xc2\xb2", ""},       // Arabic-Indic 3 (Nd), Roman I (Nl), superscript 2 (No)
      {true, "", "Invalid key format: namespace cannot be empty"},
      {true, std::string(64, 'n'), ""},
      {true, std::string(65, 'n'), "Invalid key format: namespace too long: 65 chars"},
      {true, "a.b", "Invalid key format: invalid namespace format: a.b"},
      {true, "a b", "Invalid key format: invalid namespace format: a b"},
      {true, "a:b", "Invalid key format: invalid namespace format: a:b"},
      {true, "a/b", "Invalid key format: invalid namespace format: a/b"},
      {true, "\xf0\x9f\x98\x80", "Invalid key format: invalid namespace format: \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.is_namespace ? validate_namespace(c.text) : validate_key(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), PlatformErrorKind::InvalidKey);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(KvCursor, Strictness) {
  // The key comes last and keeps its own colons: everything after the namespace's separator
  // belongs to it.
  std::string good = create_cursor("T", "N", "a:b");
  EXPECT_EQ(good, common::base64::encode(std::string_view("T:N:a:b")));
  std::string colon_tenant = create_cursor("org:team", "N", "k");
  struct Case {
    std::string cursor;
    std::string tenant;
    std::string ns;
    std::string expect;  // key, or "!M" / "!U"
  };
  std::string stripped = common::base64::encode(std::string_view("T:N:k1"));  // "VDpOOmsx" has no padding
  std::string padded = common::base64::encode(std::string_view("T:N:k"));     // "VDpOOms="
  // A plain join would give T:N:a:b both for tenant T, namespace N, key a:b and for tenant T:N,
  // namespace a, key b; neither may open the other's cursor. A tenant literally named a%3Ab must
  // likewise stay distinct from a:b. Base64 is read strictly: dropped padding, inner spaces and
  // set spare bits, as in "QR==", are malformed. So is "T:N", which has no key part, whereas an
  // empty key after the second colon is valid.
  const std::vector<Case> cases = {
      {good, "T", "N", "a:b"},
      {create_cursor("T", "N", ""), "T", "N", ""},
      {good, "U", "N", "!U"},
      {good, "T", "M", "!U"},
      {colon_tenant, "org:team", "N", "k"},
      {colon_tenant, "org", "team", "!U"},
      {create_cursor("T", "N", "a:b"), "T:N", "a", "!U"},
      {create_cursor("T:N", "a", "b"), "T", "N", "!U"},
      {create_cursor("a%3Ab", "N", "k"), "a:b", "N", "!U"},
      {padded.substr(0, padded.size() - 1), "T", "N", "!M"},
      {"QR==", "T", "N", "!M"},
      {padded.substr(0, 4) + " " + padded.substr(4), "T", "N", "!M"},
      {"", "T", "N", "!M"},
      {"not base64!", "T", "N", "!M"},
      {common::base64::encode(std::string_view("T:N")), "T", "N", "!M"},
      {common::base64::encode(std::string_view("T:N:\xff")), "T", "N", "!M"},
      {stripped, "T", "N", "k1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor + " for " + c.tenant + "/" + c.ns);
    auto r = validate_and_decode_cursor(c.cursor, c.tenant, c.ns);
    if (c.expect == "!M") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), PlatformErrorKind::MalformedCursor);
    } else if (c.expect == "!U") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), PlatformErrorKind::UnauthorizedCursor);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // Reached for an empty expect too: that stands for an empty key, not for an error.
      EXPECT_EQ(*r, c.expect);
    }
  }
}

}  // namespace
}  // namespace platform::kv
