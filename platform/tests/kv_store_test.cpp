/*
 * Runs an SQLite-backed key-value store end to end through tenant-scoped handles. The fixture
 * opens one database file in a temporary directory and gives the store a clock that tests move by
 * hand; the handles for different tenants share that backend, so isolation and expiry can be seen
 * from outside. Tests write with a put helper and read pages with a list helper, while run_task
 * turns each operation into a result to check. The last tests need no fixture: they open stores
 * that must fail, compute prefix bounds, and convert list records to and from JSON.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "platform/kv/local.hpp"
#include "platform/kv/tenant_scoped.hpp"
#include "platform/tests/test_support.hpp"

namespace platform::kv {
namespace {

using common::Json;
using error::PlatformErrorKind;
using platform::testing::run_task;
using platform::testing::TempDir;

class KvStoreTest : public ::testing::Test {
 protected:
  // The clock callback captures the fixture and reads now_ at each call, so advancing now_ moves
  // time for a store that is already open. A fatal failure here makes GoogleTest skip the test
  // body, so tests may use backend_ unchecked.
  void SetUp() override {
    auto store = run_task(local::LocalKvStore::new_with_settings(dir_.file("data/kv.db"), config::PlatformSettings{},
                                                                 [this] { return now_.load(); }));
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    backend_ = std::move(store).value();
  }

  TenantScopedKvStore scoped(const std::string& tenant) { return TenantScopedKvStore(tenant, backend_); }

  // Stores the string "v-" plus the key. A failed ASSERT leaves only this helper: the calling test
  // records the failure and carries on.
  void put(const TenantScopedKvStore& s, const std::string& key, std::optional<std::uint64_t> ttl = std::nullopt,
           const std::string& ns = "ns") {
    auto r = run_task(s.put(ns, key, Value::string("v-" + key), ttl));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Uses EXPECT because ASSERT's bare return does not compile in a function that returns a value.
  // A failed listing therefore yields an empty page, with the failure already recorded.
  ListResponse list(const TenantScopedKvStore& s, ListRequest req, const std::string& ns = "ns") {
    auto r = run_task(s.list_paginated(ns, std::move(req)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : ListResponse{};
  }

  static std::vector<std::string> names(const ListResponse& page) {
    std::vector<std::string> out;
    for (const auto& k : page.result) out.push_back(k.name);
    return out;
  }

  // Every key under `req`, page by page.
  std::vector<std::string> list_all(const TenantScopedKvStore& s, ListRequest req) {
    std::vector<std::string> out;
    // Limits the walk to 100 pages, so a cursor that never runs out fails a comparison instead of
    // hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
      ListResponse page = list(s, req);
      for (auto& n : names(page)) out.push_back(n);
      // A missing cursor marks the end, not a short page: 12 keys at limit 5 come as pages of 5, 5
      // and 2, and only the third has no cursor.
      if (!page.result_info.cursor) break;
      req.cursor = page.result_info.cursor;
    }
    return out;
  }

  TempDir dir_;
  // Shares its unit with time-to-live values: a ttl of 10 stored at the start value expires at
  // 1'700'000'010.
  std::atomic<std::uint64_t> now_{1'700'000'000};
  // Declared last so that it is destroyed first: the store's clock callback reads now_, and its
  // database file lives under dir_.
  std::shared_ptr<local::LocalKvStore> backend_;
};

TEST_F(KvStoreTest, ValuesRoundTripIncludingNullAndEmpty) {
  auto s = scoped("t1");
  const std::vector<std::string> values = {"null", "\"\"", "\"text\"", "42", "true", "[1,{\"b\":2,\"a\":1}]",
                                           "{\"z\":null,\"a\":[]}"};
  // Each pass overwrites the same key, so a put must replace the stored type as well as the bytes.
  for (const std::string& text : values) {
    SCOPED_TRACE(text);
    auto put = run_task(s.put("ns", "k", Value::from_json_value(Json::parse(text))));
    ASSERT_TRUE(put.ok()) << put.error().to_string();
    auto got = run_task(s.get("ns", "k"));
    ASSERT_TRUE(got.ok());
    // A stored JSON null is a present entry, so the optional must be filled even for the "null"
    // case; only a key that was never stored gives an empty one.
    ASSERT_TRUE(got->has_value());
    // Compares parsed JSON rather than text, because numbers are kept as doubles: 42 would print
    // as 42.0 yet still equal 42.
    EXPECT_EQ((*got)->to_json_value(), Json::parse(text));
  }
  auto missing = run_task(s.get("ns", "missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // Deleting an absent key is a success, so callers need not look it up first.
  auto del = run_task(s.delete_key("ns", "missing"));
  EXPECT_TRUE(del.ok());
}

TEST_F(KvStoreTest, ChecksRunBeforeAnyStatement) {
  auto s = scoped("t1");
  struct Case {
    std::string ns;
    std::string key;
    std::size_t value_size;
    std::string error;
  };
  // Each row breaks one rule and pins the exact error text. The value limit is inclusive: 1048577
  // bytes are refused here, while 1048576 are accepted below.
  const std::vector<Case> cases = {
      {"bad ns", "k", 1, "Invalid key format: invalid namespace format: bad ns"},
      {"ns", "", 1, "Invalid key format: "},
      {"ns", "a\nb", 1, "Invalid key format: key contains invalid characters"},
      {"ns", "big", 1048577, "Value too large: 1048577 bytes (max: 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run_task(s.put(c.ns, c.key, Value::string(std::string(c.value_size, 'x'))));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_TRUE(run_task(s.put("ns", "max", Value::string(std::string(1048576, 'x')))).ok());
  // Reads apply the namespace rule too, so a bad name is an error and not just a missing key.
  auto g = run_task(s.get("a.b", "k"));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind(), PlatformErrorKind::InvalidKey);
}

TEST_F(KvStoreTest, PaginationTable) {
  auto s = scoped("t1");
  for (int i = 0; i < 12; ++i) put(s, fmt::format("k{:02}", i));
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t first_page;
    bool cursor;
  };
  // A cursor is handed out only if more keys remain. Limit 11 leaves k11 over and gives one; limit
  // 12 fills the page exactly and gives none. Limit 0 returns neither keys nor a cursor, although
  // keys exist.
  const std::vector<Case> cases = {
      {std::nullopt, 12, false}, {0, 0, false}, {1, 1, true}, {11, 11, true},
      {12, 12, false},           {13, 12, false}, {5000, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    ListRequest req;
    req.limit = c.limit;
    ListResponse page = list(s, req);
    EXPECT_EQ(page.result.size(), c.first_page);
    EXPECT_EQ(page.result_info.count, c.first_page);
    EXPECT_EQ(page.result_info.cursor.has_value(), c.cursor);
    EXPECT_TRUE(page.success);
  }
  ListRequest req;
  req.limit = 5;
  std::vector<std::string> all = list_all(s, req);
  EXPECT_EQ(all.size(), 12u) << fmt::format("{}", fmt::join(all, ","));

  // Default page size 100, capped at 1000.
  for (int i = 12; i < 1005; ++i) put(s, fmt::format("k{:04}", i));
  // The store now holds 12 two-digit and 993 four-digit names, 1005 keys in all. That is more than
  // the cap, so the 1000 seen below comes from the cap and not from running out of data.
  EXPECT_EQ(list(s, ListRequest{}).result.size(), 100u);
  ListRequest big;
  big.limit = 5000;
  EXPECT_EQ(list(s, big).result.size(), 1000u);
}

TEST_F(KvStoreTest, CursorContinuesAfterADeletedKeyAndAcrossColons) {
  auto s = scoped("t1");
  for (std::string k : {"a", "b:1", "b:2", "c", "d"}) put(s, k);
  ListRequest req;
  req.limit = 2;
  ListResponse first = list(s, req);
  EXPECT_EQ(names(first), (std::vector<std::string>{"a", "b:1"}));
  // Removes the very key the first cursor stands on. The next page must start after that position
  // in key order, without needing the row to exist, so it begins at "b:2".
  ASSERT_TRUE(run_task(s.delete_key("ns", "b:1")).ok());
  req.cursor = first.result_info.cursor;
  ListResponse second = list(s, req);
  EXPECT_EQ(names(second), (std::vector<std::string>{"b:2", "c"}));
  req.cursor = second.result_info.cursor;
  ListResponse third = list(s, req);
  EXPECT_EQ(names(third), (std::vector<std::string>{"d"}));
  EXPECT_FALSE(third.result_info.cursor.has_value());

  // A cursor is refused for another tenant or namespace.
  ListRequest foreign;
  // The same cursor was valid for t1 and "ns" above, so only the changed tenant or namespace can
  // cause the refusal.
  foreign.cursor = first.result_info.cursor;
  auto other_tenant = run_task(scoped("t2").list_paginated("ns", foreign));
  ASSERT_FALSE(other_tenant.ok());
  EXPECT_EQ(other_tenant.error().kind(), PlatformErrorKind::UnauthorizedCursor);
  auto other_ns = run_task(s.list_paginated("ns2", foreign));
  ASSERT_FALSE(other_ns.ok());
  EXPECT_EQ(other_ns.error().kind(), PlatformErrorKind::UnauthorizedCursor);
  // Text that cannot be decoded has its own error kind, distinct from a well-formed cursor that
  // belongs to someone else.
  foreign.cursor = "not-base64";
  auto bad = run_task(s.list_paginated("ns", foreign));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), PlatformErrorKind::MalformedCursor);
}

TEST_F(KvStoreTest, PrefixesAreLiteralCaseSensitiveAndCoverEmoji) {
  auto s = scoped("t1");
  // The keys are chosen to trip pattern matching: % and _ are wildcards in SQL LIKE, which also
  // ignores ASCII case by default. "a_" must not find "aX", nor "A" find "a".
  const std::vector<std::string> keys = {"B", "a", "ab", "a%", "a%b", "a_", "aX", "A", "a\xf0\x9f\x98\x80",
                                         "a\xef\xbf\xbf", "b", "user:1", "user:2", "users", "007", "+1"};
  for (const auto& k : keys) put(s, k);
  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  // Expected lists are in byte order. U+FFFF is encoded as ef bf bf and sorts before the emoji,
  // which starts with f0, so a range that ended at prefix plus U+FFFF would lose the emoji key.
  const std::vector<Case> cases = {
      {"a%", {"a%", "a%b"}},
      {"a_", {"a_"}},
      {"A", {"A"}},
      {"a", {"a", "a%", "a%b", "aX", "a_", "ab", "a\xef\xbf\xbf", "a\xf0\x9f\x98\x80"}},
      {"user:", {"user:1", "user:2"}},
      {"0", {"007"}},
      {"+", {"+1"}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Limits 1 and 2 force cursors inside the matching range, so the prefix has to hold on
    // continued pages as well as on the first.
    for (std::uint64_t limit : {1u, 2u, 100u}) {
      ListRequest req;
      req.prefix = c.prefix;
      req.limit = limit;
      EXPECT_EQ(list_all(s, req), c.expected);
    }
  }
  ListRequest empty_prefix;
  // An empty prefix that is set must behave like no prefix at all.
  empty_prefix.prefix = "";
  EXPECT_EQ(list_all(s, empty_prefix).size(), keys.size());
  // '+' is 0x2b, below the digits and letters that start the other keys.
  EXPECT_EQ(list_all(s, empty_prefix).front(), "+1");  // binary order
}

TEST_F(KvStoreTest, TimeToLiveWithInjectedClock) {
  auto s = scoped("t1");
  put(s, "zero", 0);
  put(s, "ten", 10);
  put(s, "forever");
  put(s, "huge", std::numeric_limits<std::uint64_t>::max());
  // Fails the test on a read error, but returns false for a missing or expired key.
  auto live = [&](const std::string& k) {
    auto r = run_task(s.get("ns", k));
    EXPECT_TRUE(r.ok());
    return r.ok() && r->has_value();
  };
  // An entry lives only while the clock is below its expiry. With a ttl of 0 the expiry equals the
  // current time, so it is gone at once.
  EXPECT_FALSE(live("zero"));
  EXPECT_TRUE(live("ten"));
  ListResponse page = list(s, ListRequest{});
  EXPECT_EQ(names(page), (std::vector<std::string>{"forever", "huge", "ten"}));
  EXPECT_EQ(page.result[2].expiration, now_.load() + 10);
  // Adding the largest ttl to the clock would overflow; the expiry is held at the signed 64-bit
  // maximum, the largest value an SQLite INTEGER can store.
  EXPECT_EQ(page.result[1].expiration, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(page.result[0].expiration.has_value());

  // Steps to one unit before the expiry and then exactly onto it: at start + 9 the entry is still
  // readable, at start + 10 it is not.
  now_ += 9;
  EXPECT_TRUE(live("ten"));
  now_ += 1;
  EXPECT_FALSE(live("ten"));
  EXPECT_EQ(names(list(s, ListRequest{})), (std::vector<std::string>{"forever", "huge"}));
  EXPECT_TRUE(live("huge"));

  // A put without time-to-live makes an expiring entry permanent.
  put(s, "ten");
  // Goes far beyond the old expiry, so the entry survives only if the second put cleared the
  // stored one.
  now_ += 1000;
  EXPECT_TRUE(live("ten"));
}

TEST_F(KvStoreTest, TenantsAreIsolated) {
  auto a = scoped("tenant-a");
  auto b = scoped("tenant-b");
  ASSERT_TRUE(run_task(a.put("ns", "k", Value::string("from a"))).ok());
  ASSERT_TRUE(run_task(b.put("ns", "k", Value::string("from b"))).ok());
  EXPECT_EQ((*run_task(a.get("ns", "k")))->as_string(), "from a");
  EXPECT_EQ((*run_task(b.get("ns", "k")))->as_string(), "from b");
  // Both tenants hold the same namespace and key; a delete that ignored the tenant would also
  // remove b's row.
  ASSERT_TRUE(run_task(a.delete_key("ns", "k")).ok());
  EXPECT_FALSE(run_task(a.get("ns", "k"))->has_value());
  EXPECT_TRUE(run_task(b.get("ns", "k"))->has_value());
  EXPECT_EQ(names(list(b, ListRequest{})), (std::vector<std::string>{"k"}));
  EXPECT_TRUE(list(a, ListRequest{}).result.empty());
}

TEST_F(KvStoreTest, LogsEscapeControlCharacters) {
  // Must be in place before the operations below, since it collects what they log, down to debug
  // level.
  common::log::CaptureGuard capture(spdlog::level::debug);
  auto s = scoped("t1");
  ASSERT_TRUE(run_task(s.put("ns", "evil\x1b[2J", Value::null())).ok());
  ASSERT_TRUE(run_task(s.delete_key("ns", "evil\x1b[2J")).ok());
  EXPECT_TRUE(capture.sink().contains("Stored KV: t1/ns/evil\\x1b[2J"));
  EXPECT_TRUE(capture.sink().contains("Deleted KV: t1/ns/evil\\x1b[2J (affected: 1)"));
  // Looks for a raw escape byte in every captured line, not only in the two matched above; such a
  // byte could drive the terminal of whoever reads the log.
  for (const auto& line : capture.sink().messages()) EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST_F(KvStoreTest, SchemaIsExactlyTheFileFormat) {
  // popen runs this through the shell, hence the quotes round the path. The sqlite3 command-line
  // tool must be installed; without it the output is empty and the checks below fail.
  std::string cmd = "sqlite3 '" + dir_.file("data/kv.db") + "' '.schema kv_store'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  // SQLite keeps the text of the CREATE statement, so even a change in indentation or line breaks
  // in the store's SQL breaks this match.
  EXPECT_NE(out.find("CREATE TABLE kv_store (\n    tenant_id TEXT NOT NULL,\n    namespace TEXT NOT NULL,\n"
                     "    key TEXT NOT NULL,\n    value BLOB NOT NULL,\n    value_type TEXT NOT NULL,\n"
                     "    created_at INTEGER NOT NULL,\n    updated_at INTEGER NOT NULL,\n"
                     "    expires_at INTEGER NULL,\n    PRIMARY KEY (tenant_id, namespace, key)\n);"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("CREATE INDEX idx_kv_composite_primary ON kv_store(tenant_id, namespace, key);"),
            std::string::npos);
  EXPECT_NE(out.find("CREATE INDEX idx_kv_expires ON kv_store(expires_at) WHERE expires_at IS NOT NULL;"),
            std::string::npos);
  EXPECT_NE(out.find("CREATE INDEX idx_kv_prefix_pagination ON kv_store(tenant_id, namespace, key COLLATE NOCASE);"),
            std::string::npos);

  // Opening again keeps the data.
  ASSERT_TRUE(run_task(scoped("t1").put("ns", "keep", Value::boolean(true))).ok());
  // Opens a second store on the file while the fixture's store is still open, and without the test
  // clock. The entry has no ttl, so the different clock cannot expire it.
  auto again = run_task(local::LocalKvStore::new_with_settings(dir_.file("data/kv.db"), config::PlatformSettings{}));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(run_task(TenantScopedKvStore("t1", *again).get("ns", "keep"))->has_value());
}

TEST(KvStoreOpen, FailuresAtConstruction) {
  TempDir dir;
  config::PlatformSettings zero;
  zero.db_max_connections = 0;
  auto z = run_task(local::LocalKvStore::new_with_settings(dir.file("a.db"), zero));
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().kind(), PlatformErrorKind::Configuration);

  std::ofstream(dir.file("file")) << "x";
  // "file" is a regular file, so no directory can exist beneath it, and the failure is reported as
  // Io.
  auto io = run_task(local::LocalKvStore::new_with_settings(dir.file("file/sub/a.db"), config::PlatformSettings{}));
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind(), PlatformErrorKind::Io);

  // Here the path is itself a directory: nothing needs creating, but SQLite cannot open it as a
  // database.
  auto db = run_task(local::LocalKvStore::new_with_settings(dir.path().string(), config::PlatformSettings{}));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), PlatformErrorKind::Database);
}

// The bound is the smallest string above everything that starts with the prefix: raise the last
// byte by one. A trailing 0xff cannot be raised, so it is dropped and the byte before it goes up;
// with nothing but 0xff there is no bound.
TEST(KvStorePrefix, UpperBound) {
  EXPECT_EQ(local::prefix_upper_bound("ab"), std::optional<std::string>("ac"));
  EXPECT_EQ(local::prefix_upper_bound("a\xff"), std::optional<std::string>("b"));
  EXPECT_EQ(local::prefix_upper_bound("\xff\xff"), std::nullopt);
}

TEST(KvRecords, ListRequestAndResponseJson) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Null fields count as absent and unknown fields are ignored, but a wrong type is refused, as is
  // a document that is not an object.
  const std::vector<Case> cases = {
      {"{}", true},
      {"{\"cursor\":null,\"limit\":null,\"prefix\":null,\"other\":1}", true},
      {"{\"limit\":5,\"prefix\":\"a\",\"cursor\":\"Yzo=\"}", true},
      {"{\"limit\":-1}", false},
      {"{\"limit\":1.5}", false},
      {"{\"limit\":\"5\"}", false},
      {"{\"prefix\":1}", false},
      {"null", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ListRequest::from_json(Json::parse(c.json));
    EXPECT_EQ(r.ok(), c.ok);
  }
  ListResponse page;
  page.result = {{"a", std::nullopt}, {"b", 99}};
  page.result_info = {"Yw==", 2};
  // Compares the dumped text, which pins the field order too. An entry without an expiration omits
  // the field instead of writing null.
  EXPECT_EQ(page.to_json().dump(),
            "{\"result\":[{\"name\":\"a\"},{\"name\":\"b\",\"expiration\":99}],\"success\":true,"
            "\"result_info\":{\"cursor\":\"Yw==\",\"count\":2}}");
  page.result_info.cursor.reset();
  EXPECT_EQ(page.to_json()["result_info"].dump(), "{\"count\":2}");
  auto back = ListResponse::from_json(page.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->result[1].expiration, 99u);
}

}  // namespace
}  // namespace platform::kv
