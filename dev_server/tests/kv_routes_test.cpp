// The key-value routes over the real server: typed round trips, "x-ttl" handling, the store's
// refusals as JSON error replies, and listings walked page by page over awkward keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "dev_server/kv_routes.hpp"
#include "dev_server/tests/dev_server_fixture.hpp"

namespace dev_server {
namespace {

using common::Json;
using ::testing::HasSubstr;
using testing::DevServerTest;

// Whole seconds since the Unix epoch, the unit in which listings report "expiration".
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(DevServerTest, KvValuesRoundTrip) {
  struct Case {
    const char* written;
    const char* read;
  };
  // A number at the top level comes back as a double, so 42 reads as 42.0, while numbers inside an
  // object keep their form and members keep their order. All cases write the same key, so each one
  // also replaces a value of another kind.
  const Case cases[] = {
      {"42", "42.0"},
      {"-3", "-3.0"},
      {"1.5", "1.5"},
      {R"("42")", R"("42")"},
      {"null", "null"},
      {"true", "true"},
      {R"({"a":1,"b":1.0,"c":[2.5,3]})", R"({"a":1,"b":1.0,"c":[2.5,3]})"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(client_.json("PUT", "/api/kv/ns/k", c.written).status, 200) << c.written;
    auto read = client_.get("/api/kv/ns/k");
    EXPECT_EQ(read.status, 200) << c.written;
    EXPECT_EQ(read.body, c.read) << c.written;
    EXPECT_EQ(read.header("content-type"), "application/json");
  }
  // Integers past 2^53 come back as the nearest double.
  ASSERT_EQ(client_.json("PUT", "/api/kv/ns/k", "9007199254740993").status, 200);
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; the tie goes to the even one,
  // 9007199254740992.
  EXPECT_EQ(client_.get("/api/kv/ns/k").json().get<double>(), 9007199254740992.0);
  EXPECT_TRUE(client_.get("/api/kv/ns/k").json().is_number_float());
  EXPECT_EQ(client_.get("/api/kv/ns/never").status, 404);
  EXPECT_EQ(client_.get("/api/kv/ns/never").body, "");
  EXPECT_EQ(client_.del("/api/kv/ns/k").status, 200);
  // Deleting a key that is already gone succeeds just like the first delete.
  EXPECT_EQ(client_.del("/api/kv/ns/k").status, 200);
  EXPECT_EQ(client_.get("/api/kv/ns/k").status, 404);
}

TEST_F(DevServerTest, KvTimeToLive) {
  // A GET returns just the value, so the expiry is read from a listing. It takes the first entry
  // with this prefix, which works because none of the keys used here (k, zero, far) begins with
  // another.
  auto expiration_of = [&](const std::string& key) {
    auto page = client_.json("POST", "/api/kv/ttl", R"({"prefix":")" + key + R"("})").json();
    return page["result"][0]["expiration"];
  };
  struct Case {
    const char* header;
    bool expires;
  };
  // Of these only "+60" sets an expiry. A value that does not parse is treated as if the header
  // were absent: the write still succeeds and the entry does not expire. The last one is 2^64, one
  // more than fits in 64 bits.
  const Case cases[] = {{"+60", true}, {"abc", false}, {"-1", false}, {"1.5", false}, {"60s", false}, {"", false},
                        {"18446744073709551616", false}};
  for (const auto& c : cases) {
    ASSERT_EQ(client_.json("PUT", "/api/kv/ttl/k", "1", {std::string("x-ttl: ") + c.header}).status, 200);
    auto e = expiration_of("k");
    if (c.expires) {
      ASSERT_TRUE(e.is_number()) << c.header;
      // The margin of 5 seconds covers the time between the write and this check.
      EXPECT_NEAR(e.get<double>(), static_cast<double>(now_seconds() + 60), 5) << c.header;
    } else {
      EXPECT_TRUE(e.is_null()) << c.header;
    }
  }
  // Writing again without the header removes the expiry.
  ASSERT_EQ(client_.json("PUT", "/api/kv/ttl/k", "1", {"x-ttl: 60"}).status, 200);
  ASSERT_EQ(client_.json("PUT", "/api/kv/ttl/k", "1").status, 200);
  EXPECT_TRUE(expiration_of("k").is_null());
  // 0 stores an entry that is already gone.
  ASSERT_EQ(client_.json("PUT", "/api/kv/ttl/zero", "1", {"x-ttl: 0"}).status, 200);
  EXPECT_EQ(client_.get("/api/kv/ttl/zero").status, 404);
  // The largest header value saturates instead of wrapping into the past.
  ASSERT_EQ(client_.json("PUT", "/api/kv/ttl/far", "1", {"x-ttl: 18446744073709551615"}).status, 200);
  EXPECT_EQ(client_.get("/api/kv/ttl/far").status, 200);
  EXPECT_GT(expiration_of("far").get<double>(), static_cast<double>(now_seconds()));
}

TEST_F(DevServerTest, KvStoreRefusalsAreJsonErrors) {
  const std::string letters33(33 * 2, 'x');
  std::string two_byte;
  // Each round adds one two-byte UTF-8 character, so 33 characters make 66 bytes. The namespace
  // limit counts bytes, although the message says "chars".
  for (int i = 0; i < 33; ++i) two_byte += "\xc3\xa9";
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/kv/a.b/k", "Invalid key format: invalid namespace format: a.b"},
      {"/api/kv/" + std::string(65, 'n') + "/k", "Invalid key format: namespace too long: 65 chars"},
      {"/api/kv/" + two_byte + "/k", "Invalid key format: namespace too long: 66 chars"},
      {"/api/kv/ns/" + std::string(513, 'k'), "Invalid key format: key too long: 513 chars"},
      {"/api/kv/ns/a%0Ab", "Invalid key format: key contains invalid characters"},
  };
  for (const auto& c : cases) {
    // Reading, writing and deleting must all give the same refusal for a bad namespace or key.
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      auto reply = std::string(method) == "PUT" ? client_.json("PUT", c.path, "1")
                                                : client_.send({method, c.path, {}, std::nullopt, {}, nullptr});
      EXPECT_EQ(reply.status, 500) << method << " " << c.path;
      EXPECT_EQ(reply.body, Json({{"error", c.error}}).dump()) << method << " " << c.path;
    }
  }
  // 64 bytes is the longest namespace accepted; the case with 65 above is the first one refused.
  EXPECT_EQ(client_.json("PUT", "/api/kv/" + std::string(64, 'n') + "/k", "1").status, 200);
  // A value one byte over the store's limit (the body itself is within the HTTP limit).
  auto big = client_.json("PUT", "/api/kv/ns/big", "\"" + std::string(1'048'577, 'v') + "\"");
  // The size in the message is that of the string's content: the body is 1048579 bytes with its
  // two quotes, the value 1048577.
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.json()["error"], "Value too large: 1048577 bytes (max: 1048576 bytes)");
  EXPECT_EQ(client_.get("/api/kv/ns/big").status, 404);
  // Cursors: empty, not base64, and one issued for another namespace.
  for (const char* cursor : {R"("")", R"("%%%")"}) {
    // The cursor literals carry their own JSON quotes, so they are pasted in unchanged.
    auto reply = client_.json("POST", "/api/kv/ns", std::string(R"({"cursor":)") + cursor + "}");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["error"], "Malformed cursor: cursor format is invalid");
  }
  // Three keys with a limit of 1 make sure the first page ends with a cursor to go on from.
  for (int i = 0; i < 3; ++i) client_.json("PUT", "/api/kv/other/k" + std::to_string(i), "1");
  auto page = client_.json("POST", "/api/kv/other", R"({"limit":1})").json();
  auto foreign = client_.json("POST", "/api/kv/ns", Json({{"cursor", page["result_info"]["cursor"]}}).dump());
  EXPECT_EQ(foreign.json()["error"], "Unauthorized cursor: cursor does not belong to this tenant/namespace");
  // Same namespace but another tenant: a cursor is bound to both.
  auto foreign_tenant = client_.json("POST", "/api/kv/other", Json({{"cursor", page["result_info"]["cursor"]}}).dump(),
                                     {"x-tenant-id: acme"});
  EXPECT_EQ(foreign_tenant.json()["error"], "Unauthorized cursor: cursor does not belong to this tenant/namespace");
}

TEST_F(DevServerTest, KvListingWalk) {
  std::vector<std::string> keys;
  // 240 numbered keys and the 10 awkward ones below make 250, which at 100 a page gives pages of
  // 100, 100 and 50.
  for (int i = 0; i < 240; ++i) keys.push_back("k" + std::to_string(i));
  for (const char* k : {"a:b", "a%b", "a_b", "A_x", "Zed", "\xf0\x9f\x98\x80", "k:\xf0\x9f\x98\x80", "007", "+1",
                        "a b"}) {
    keys.emplace_back(k);
  }
  // Percent-encodes a key for use in the path, so "a%b" is sent as "a%25b". The unsigned char
  // matters: a negative char would print as more than two hex digits.
  auto escape = [](const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out.push_back(static_cast<char>(c));
      } else {
        // Room for the percent sign, two hex digits and the closing NUL.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  for (const auto& k : keys) ASSERT_EQ(client_.json("PUT", "/api/kv/walk/" + escape(k), "1").status, 200) << k;

  std::vector<std::string> seen;
  Json cursor = nullptr;
  int pages = 0;
  // Follows the cursor until the reply has none; the bound of 10 pages ends the test if the cursor
  // never runs out.
  do {
    Json request = {{"limit", 100}};
    if (!cursor.is_null()) request["cursor"] = cursor;
    auto page = client_.json("POST", "/api/kv/walk", request.dump()).json();
    ASSERT_TRUE(page["success"].get<bool>());
    EXPECT_EQ(page["result_info"]["count"], page["result"].size());
    for (const auto& entry : page["result"]) {
      seen.push_back(entry["name"]);
      EXPECT_TRUE(entry["expiration"].is_null());
      EXPECT_TRUE(entry.contains("metadata") && entry["metadata"].is_null());
    }
    cursor = page["result_info"]["cursor"];
    ++pages;
  } while (!cursor.is_null() && pages < 10);
  std::vector<std::string> expected = keys;
  // std::string compares byte by byte, so "k10" comes before "k2" and "Zed" before "a b".
  // Comparing whole vectors checks the order and also that no key is missing or repeated.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(pages, 3);

  // The reply's member order, with nulls written out.
  auto one = client_.json("POST", "/api/kv/walk", R"({"prefix":"Zed"})");
  EXPECT_EQ(one.body,
            R"({"success":true,"result":[{"name":"Zed","expiration":null,"metadata":null}],"result_info":{"count":1,"cursor":null}})");
  // With limit 0 there is no cursor, although the namespace holds keys.
  EXPECT_EQ(client_.json("POST", "/api/kv/walk", R"({"limit":0})").body,
            R"({"success":true,"result":[],"result_info":{"count":0,"cursor":null}})");
  // Without a limit a page holds 100 entries.
  EXPECT_EQ(client_.json("POST", "/api/kv/walk", "{}").json()["result"].size(), 100u);
  EXPECT_EQ(client_.json("POST", "/api/kv/walk", R"({"limit":5000})").json()["result"].size(), keys.size());
}

TEST_F(DevServerTest, KvPrefixIsByteWiseOnEveryPage) {
  std::set<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    std::string k = "a_" + std::to_string(i);
    expected.insert(k);
    ASSERT_EQ(client_.json("PUT", "/api/kv/p/" + k, "1").status, 200);
  }
  // Stored below through its escaped path; with it 31 keys begin with "a_".
  expected.insert("a_\xf0\x9f\x98\x80");
  ASSERT_EQ(client_.json("PUT", "/api/kv/p/a_%F0%9F%98%80", "1").status, 200);
  // Near misses for the prefix: "ab" and "aZ" would match if the underscore were a wildcard, "A_x"
  // if case were ignored. "a%25" is the key "a%".
  for (const char* other : {"ab", "A_x", "a%25", "aZ"}) ASSERT_EQ(client_.json("PUT", std::string("/api/kv/p/") + other, "1").status, 200);
  std::set<std::string> seen;
  Json cursor = nullptr;
  // 31 keys at 7 a page need five pages, the last with 3; the bound of 40 merely stops an endless
  // walk.
  for (int pages = 0; pages < 40; ++pages) {
    Json request = {{"prefix", "a_"}, {"limit", 7}};
    if (!cursor.is_null()) request["cursor"] = cursor;
    auto page = client_.json("POST", "/api/kv/p", request.dump()).json();
    // insert() reports false for a name already seen, so a key listed on two pages fails here.
    for (const auto& entry : page["result"]) EXPECT_TRUE(seen.insert(entry["name"]).second) << entry["name"];
    cursor = page["result_info"]["cursor"];
    if (cursor.is_null()) break;
  }
  EXPECT_EQ(seen, expected);
}

TEST(KvTtlHeader, ParsesOnlyPlainUnsignedNumbers) {
  EXPECT_EQ(parse_ttl(std::string_view("+60")), 60u);
  EXPECT_EQ(parse_ttl(std::string_view("0")), 0u);
  EXPECT_EQ(parse_ttl(std::string_view("18446744073709551615")), UINT64_MAX);
  // Nothing is trimmed and no sign but a single plus is accepted; 18446744073709551616 is one past
  // the largest value, which parses above.
  for (const char* bad : {"", "+", "++1", "-1", "1.5", " 1", "1e3", "18446744073709551616", "0x10"}) {
    EXPECT_FALSE(parse_ttl(std::string_view(bad))) << bad;
  }
  EXPECT_FALSE(parse_ttl(std::nullopt));
}

}  // namespace
}  // namespace dev_server
