/*
 * Exercises the tenant-scoped document store against a real SQLite file in a temporary directory.
 * The fixture holds one store, scoped() wraps it for a tenant, and calling open() again puts a new
 * store on the same file, which stands in for a restart. Most tests drive the coroutines one by
 * one through run_task. The concurrent ones spawn detached coroutines on a scheduler and share a
 * run struct, whose countdown wakes the test thread through a promise.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <thread>

#include <boost/asio/detached.hpp>

#include "common/async/scheduler.hpp"
#include "platform/database/tenant_scoped.hpp"
#include "platform/tests/test_support.hpp"

namespace platform::database {
namespace {

using common::Json;
using error::PlatformErrorKind;
using platform::testing::run_task;
using platform::testing::TempDir;

class DocDbTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Called by SetUp and again by tests in mid-run. A failed ASSERT leaves this helper alone, so
  // db_ keeps the store it had, or stays null the first time.
  void open() {
    auto db = run_task(local::LocalDatabase::new_with_settings(dir_.file("db/docs.db"), config::PlatformSettings{}));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(db).value();
  }
  // Without a limit the tenant may create any number of collections. Tests call this again after
  // open() to work on the new store.
  TenantScopedDatabase scoped(const std::string& tenant, std::optional<std::uint64_t> limit = std::nullopt) {
    return TenantScopedDatabase(db_, tenant, limit);
  }
  // Asks the sqlite3 command-line program, which must be installed, instead of the store, so the
  // tests see the tables the file really holds. The single quotes make the path one word for the
  // shell.
  std::string schema() {
    std::string cmd = "sqlite3 '" + dir_.file("db/docs.db") + "' .schema";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    // fgets fills at most 511 characters a time; a longer line arrives in parts and is joined
    // again by the appending.
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
  }
  // Declared before db_, so the fixture gives up its store before the directory object is
  // destroyed.
  TempDir dir_;
  std::shared_ptr<local::LocalDatabase> db_;
};

// The length limit is 64 and counts bytes, not characters. A dot or a quote breaks the format, and
// a leading underscore is reserved.
TEST_F(DocDbTest, CollectionNameRules) {
  struct Case {
    std::string name;
    // The full message expected, or empty when the name is valid.
    std::string error;
  };
  std::string greek40;
  // Two bytes a letter, so 40 letters make 80 bytes: few enough characters, but too many bytes,
  // and the message says 80.
  for (int i = 0; i < 40; ++i) greek40 += "\xce\xb1";
  const std::vector<Case> cases = {
      {"users", ""},
      {"a-b_c9", ""},
      {std::string(64, 'c'), ""},
      {"", "Invalid key format: collection name cannot be empty"},
      {std::string(65, 'c'), "Invalid key format: collection name too long: 65 chars"},
      {greek40, "Invalid key format: collection name too long: 80 chars"},
      {"system.users", "Invalid key format: invalid collection name format: system.users"},
      {"a\"b", "Invalid key format: invalid collection name format: a\"b"},
      {"_private", "Invalid key format: reserved collection name: _private"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_collection_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      // A read must refuse the name with the very same message, not merely find nothing.
      auto find = run_task(scoped("t").find(c.name, Json::object()));
      ASSERT_FALSE(find.ok());
      EXPECT_EQ(find.error().to_string(), c.error);
    }
  }
}

TEST_F(DocDbTest, InsertPreparesDocumentsAndFindCleansThem) {
  auto s = scoped("dev-tenant-001");
  auto id = run_task(s.insert_one("users", Json::parse(R"({"a":1})")));
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  // A generated id has 21 characters, all from the 64 letters, digits, '_' and '-'.
  EXPECT_EQ(id->size(), 21u);
  EXPECT_EQ(id->find_first_not_of("_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  auto doc = run_task(s.find_one("users", Json::parse("{\"_id\":\"" + *id + "\"}")));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  const Json& d = **doc;
  // The tenant field is stored inside the document, but must not come back to the reader.
  EXPECT_FALSE(d.contains("_tenant_id"));
  // Stored {"a","_tenant_id","_id","id","_created_at","_updated_at"}; removal moves the last key.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "_updated_at", "_id", "id", "_created_at"}));
  EXPECT_EQ(d["_id"], *id);
  EXPECT_EQ(d["id"], *id);
  std::string created = d["_created_at"].get<std::string>();
  // The time carries a UTC offset in full, and the 'T' at index 10 follows the ten characters of
  // the date.
  EXPECT_EQ(created.substr(created.size() - 6), "+00:00");
  EXPECT_EQ(created[10], 'T');

  // A numeric "_id" stays in the document; the row gets a new id.
  auto numeric = run_task(s.insert_one("users", Json::parse(R"({"_id":42})")));
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric->size(), 21u);
  auto n = run_task(s.find_one("users", Json::parse(R"({"_id":42})")));
  ASSERT_TRUE(n.ok() && n->has_value());
  // "id" copies the document's own "_id", so it is the number 42 and not the generated
  // 21-character row id.
  EXPECT_EQ((**n)["id"], Json(42));

  // The same string "_id" twice: a Database error; across tenants it is fine.
  ASSERT_TRUE(run_task(s.insert_one("users", Json::parse(R"({"_id":"same"})"))).ok());
  auto dup = run_task(s.insert_one("users", Json::parse(R"({"_id":"same"})")));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), PlatformErrorKind::Database);
  EXPECT_TRUE(run_task(scoped("other-tenant").insert_one("users", Json::parse(R"({"_id":"same"})"))).ok());

  // Documents that are not objects are stored unchanged.
  ASSERT_TRUE(run_task(s.insert_one("misc", Json::parse(R"(["x",1])"))).ok());
  ASSERT_TRUE(run_task(s.insert_one("misc", Json("text"))).ok());
  // The empty filter must match the array and the bare string as well, although neither has
  // fields.
  auto misc = run_task(s.find("misc", Json::object()));
  ASSERT_TRUE(misc.ok());
  EXPECT_EQ(misc->size(), 2u);
}

// Documents go in as id7 down to id0, so a result in ascending id order cannot be mere insertion
// order.
TEST_F(DocDbTest, FindOptions) {
  auto s = scoped("t");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto id = run_task(s.insert_one("items", Json{{"_id", fmt::format("id{}", 7 - i)}, {"n", i}}));
    ASSERT_TRUE(id.ok());
  }
  auto names = [&](FindOptions o) {
    std::vector<std::string> out;
    auto r = run_task(s.find("items", Json::object(), o));
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      for (const Json& d : *r) out.push_back(d["_id"].get<std::string>());
    }
    return out;
  };
  FindOptions sorted;
  // No document has a "name", so this sort key cannot order them; the result must still be fixed,
  // by ascending "_id".
  sorted.sort = Json::parse(R"({"name":-1})");
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"id0", "id1", "id2", "id3", "id4", "id5", "id6", "id7"}));
  sorted.limit = 3;
  // The skip applies before the limit: id0 and id1 are passed over, then three are taken.
  sorted.skip = 2;
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"id2", "id3", "id4"}));
  FindOptions skip_only;
  skip_only.sort = Json::object();
  // SQLite accepts OFFSET only together with LIMIT, so a skip without a limit is a case of its
  // own.
  skip_only.skip = 5;
  EXPECT_EQ(names(skip_only), (std::vector<std::string>{"id5", "id6", "id7"}));
  FindOptions all;
  // A limit of -1 means no limit.
  all.limit = -1;
  EXPECT_EQ(names(all).size(), 8u);
  FindOptions huge;
  // 2^64 - 1 does not fit SQLite's signed integers. Wrapped, it would be -1, which SQLite treats
  // as no offset, and all eight documents would come back instead of none.
  huge.skip = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(names(huge).empty());
}

// $inc yields a floating-point number, so 1 becomes 2.0, and it neither creates a missing field
// nor touches a string. Adding 1e308 to 1.5 gives 1e308, since the smaller part is lost in a
// double. Once an operator is present, plain fields beside it are ignored: "b":2 next to $set is
// not stored. Without any operator the update is merged into the document.
TEST_F(DocDbTest, UpdateForms) {
  auto s = scoped("t");
  struct Case {
    std::string doc;
    std::string update;
    std::string expect;  // the document's fields after the update, without reserved keys
    // Zero when the document matched but no operator found anything to change; matched_count is 1
    // in each row all the same.
    std::uint64_t modified;
  };
  const std::vector<Case> cases = {
      {R"({"n":1})", R"({"$inc":{"n":1}})", R"({"n":2.0})", 1},
      {R"({"a":1})", R"({"$inc":{"n":1}})", R"({"a":1})", 0},
      {R"({"n":"x"})", R"({"$inc":{"n":1}})", R"({"n":"x"})", 0},
      {R"({"n":1.5})", R"({"$inc":{"n":1e308,"m":1}})", R"({"n":1e308})", 1},
      {R"({"a":0})", R"({"$set":{"a":1},"b":2})", R"({"a":1})", 1},
      {R"({"a":0,"z":9,"c":3})", R"({"$unset":{"a":""}})", R"({"c":3,"z":9})", 1},
      {R"({"a":0})", R"({"b":2})", R"({"a":0,"b":2})", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.update);
    // A collection for each row, so the empty filters below can find just that row's document.
    std::string coll = fmt::format("u{}", i);
    ASSERT_TRUE(run_task(s.insert_one(coll, Json::parse(c.doc))).ok());
    auto before = *run_task(s.find_one(coll, Json::object()));
    auto r = run_task(s.update_one(coll, Json::object(), Json::parse(c.update)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->matched_count, 1u);
    EXPECT_EQ(r->modified_count, c.modified);
    auto after = *run_task(s.find_one(coll, Json::object()));
    Json fields = Json::object();
    for (auto it = after->begin(); it != after->end(); ++it) {
      // Leaves out the store's own keys, which start with '_', and "id", its copy of "_id".
      if (it.key()[0] != '_' && it.key() != "id") fields[it.key()] = it.value();
    }
    Json expect = Json::parse(c.expect);
    // Equal sizes together with the lookups below rule out both missing and extra fields; the
    // order of the keys is not compared.
    EXPECT_EQ(fields.size(), expect.size());
    for (auto it = expect.begin(); it != expect.end(); ++it) EXPECT_EQ(fields[it.key()], it.value()) << it.key();
    // Operator form keeps "_updated_at"; merge form refreshes it.
    if (c.update.find('$') != std::string::npos) {
      EXPECT_EQ((*after)["_updated_at"], (*before)["_updated_at"]);
    }
  }
  // u0 now holds n = 2.0, so the filter finds nothing. That is a success with zero counts, not an
  // error.
  auto nothing = run_task(s.update_one("u0", Json::parse(R"({"n":12345})"), Json::parse(R"({"x":1})")));
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->matched_count, 0u);
  EXPECT_EQ(nothing->modified_count, 0u);
}

TEST_F(DocDbTest, UpdateAndDeleteTouchOnlyTheFirstMatchAndReportCounts) {
  auto s = scoped("t");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_task(s.insert_one("c", Json{{"k", "same"}, {"i", i}})).ok());
  auto u = run_task(s.update_one("c", Json{{"k", "same"}}, Json::parse(R"({"$set":{"hit":true}})")));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->matched_count, 1u);
  auto hits = run_task(s.find("c", Json{{"hit", true}}));
  ASSERT_EQ(hits->size(), 1u);
  // The three documents differ in "i" alone, and their ids are generated, so this shows that the
  // one inserted first was taken.
  EXPECT_EQ((*hits)[0]["i"], Json(0));

  TenantScopedDatabase other = scoped("other");
  ASSERT_TRUE(run_task(other.insert_one("c", Json{{"k", "same"}})).ok());
  // The empty filter matches all three documents here, yet one goes and two stay. The other
  // tenant's collection of the same name keeps its document.
  auto d = run_task(s.delete_one("c", Json::object()));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 1u);
  EXPECT_EQ(run_task(s.find("c", Json::object()))->size(), 2u);
  EXPECT_EQ(run_task(other.find("c", Json::object()))->size(), 1u);
  auto none = run_task(s.delete_one("c", Json{{"k", "absent"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

// State shared by the test and its spawned coroutines. Each holds it by shared_ptr, so it lasts
// until the last of them is done.
struct IncrementRun {
  std::shared_ptr<TenantScopedDatabase> db;
  std::atomic<int> remaining{0};
  std::atomic<int> failures{0};
  std::promise<void> all_done;
};

// Both pointers are taken by value: the coroutine runs detached, and its frame must keep the run
// and the database alive by itself.
common::async::Task<void> increment_once(std::shared_ptr<IncrementRun> run,
                                         std::shared_ptr<TenantScopedDatabase> db) {
  // (Built outside the co_await: GCC 12 mishandles brace-initialised temporaries there.)
  Json filter = Json::parse(R"({"_id":"c"})");
  Json update = Json::parse(R"({"$inc":{"n":1}})");
  auto r = co_await db->update_one("counters", std::move(filter), std::move(update));
  // Counted instead of asserted, since this runs on a scheduler thread. It has to come before the
  // countdown, or the test could read the total too early.
  if (!r.ok() || r->matched_count != 1) run->failures.fetch_add(1);
  // fetch_sub returns the value before the subtraction, so exactly one coroutine sees 1 and sets
  // the promise; setting it twice would throw.
  if (run->remaining.fetch_sub(1) == 1) run->all_done.set_value();
}

// All 200 updates read and rewrite the same document. If two of them worked from the same old
// value, the sum would fall short of 200.
TEST_F(DocDbTest, ConcurrentIncrementsLoseNothing) {
  constexpr int kIncrements = 200;
  auto run = std::make_shared<IncrementRun>();
  run->db = std::make_shared<TenantScopedDatabase>(db_, "t", std::nullopt);
  // Set before the first spawn, because a coroutine may finish while others are still being
  // started.
  run->remaining = kIncrements;
  ASSERT_TRUE(run_task(run->db->insert_one("counters", Json::parse(R"({"_id":"c","n":0})"))).ok());
  auto done = run->all_done.get_future();
  // The scheduler outlives the test on purpose: a blocking-pool thread may still be inside its
  // final post back to the scheduler when the last task has already finished.
  static auto* sched = new common::async::MultiThreadScheduler(4);
  for (int i = 0; i < kIncrements; ++i) {
    boost::asio::co_spawn(sched->executor(), increment_once(run, run->db), boost::asio::detached);
  }
  done.wait();
  EXPECT_EQ(run->failures.load(), 0);
  auto c = run_task(run->db->find_one("counters", Json{{"_id", "c"}}));
  ASSERT_TRUE(c.ok() && c->has_value());
  // $inc stores floating-point numbers, hence the expected value is a double.
  EXPECT_EQ((**c)["n"], Json(static_cast<double>(kIncrements)));
}

// Two stores on one file (as two processes would be) increment one document at once: each update
// changes its document outside any transaction, so it writes only over the row it read and reads
// again when the other store got there first; no increment is lost.
TEST_F(DocDbTest, UpdatesFromTwoStoresLoseNothing) {
  constexpr int kIncrements = 200;
  auto second = run_task(local::LocalDatabase::new_with_settings(dir_.file("db/docs.db"), config::PlatformSettings{}));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  auto run = std::make_shared<IncrementRun>();
  run->db = std::make_shared<TenantScopedDatabase>(db_, "t", std::nullopt);
  // Same tenant and same file, but a store of its own, so no lock or cache held inside db_ can
  // order its updates.
  auto beside = std::make_shared<TenantScopedDatabase>(*second, "t", std::nullopt);
  run->remaining = kIncrements;
  ASSERT_TRUE(run_task(run->db->insert_one("counters", Json::parse(R"({"_id":"c","n":0})"))).ok());
  auto done = run->all_done.get_future();
  static auto* sched = new common::async::MultiThreadScheduler(4);  // outlives blocking-pool posts
  for (int i = 0; i < kIncrements; ++i) {
    // Even numbers go through the first store and odd ones through the second, 100 each.
    boost::asio::co_spawn(sched->executor(), increment_once(run, i % 2 == 0 ? run->db : beside),
                          boost::asio::detached);
  }
  done.wait();
  EXPECT_EQ(run->failures.load(), 0);
  // Read through the second store, which must also see what the first one wrote.
  auto c = run_task(beside->find_one("counters", Json{{"_id", "c"}}));
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((**c)["n"], Json(static_cast<double>(kIncrements)));
}

// $inc, $unset and $set of 100,000 keys each on a document of 100,000 keys: every key is found by
// lookup, so the work stays a few steps per key (scans would take about 10^10).
TEST(DocumentUpdate, KeysAreFoundByLookupNotByScan) {
  constexpr int kKeys = 100000;
  Json document = Json::object();
  Json inc = Json::object();
  Json unset = Json::object();
  Json set = Json::object();
  // (Appended directly: the objects' own operator[] scans.)
  auto append = [](Json& object, std::string key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
  };
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    append(document, key, i);
    append(inc, key, 1);
    // Removes the first half, k0 to k49999, so 50,000 of the original keys are left.
    if (i < kKeys / 2) append(unset, key, "");
    append(set, "n" + std::to_string(i), i);
  }
  Json update = Json::object();
  update["$inc"] = std::move(inc);
  update["$unset"] = std::move(unset);
  update["$set"] = std::move(set);
  // Counts steps rather than time, so the result does not depend on the machine. The update names
  // 100,000 + 50,000 + 100,000 keys, and a bound of 1,000,000 steps allows four for each.
  const std::size_t steps = apply_update(document, update);
  EXPECT_LE(steps, 10u * kKeys);
  // Removing k0, k1, ... in turn moved the last key into each place; the new keys follow.
  ASSERT_EQ(document.size(), static_cast<std::size_t>(kKeys / 2 + kKeys));
  auto it = document.begin();
  // Removing k0 brings k99999 to the front, removing k1 brings k99998 behind it, and so on down to
  // k50000. Each value has grown by one: k99999 holds 100000.0.
  for (int i = kKeys - 1; i >= kKeys / 2; --i, ++it) {
    ASSERT_EQ(it.key(), "k" + std::to_string(i));
    ASSERT_EQ(it.value(), Json(i + 1.0));
  }
  // The new keys stand after the old ones only because $unset ran before $set; in the other order,
  // keys such as n99999 would have been moved into the gaps.
  EXPECT_EQ(it.key(), "n0");
}

// A find's documents are read under half of the reader's memory limit: past it, QuotaExceeded
// naming the limit; within it, or without a limit, the documents.
TEST_F(DocDbTest, FindsReadUnderHalfTheReadersMemoryLimit) {
  auto s = scoped("t");
  // Five of these make 3,000,000 bytes, above the 2,097,152 that a 4 MB limit allows.
  const std::string blob(600'000, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_task(s.insert_one("blobs", Json{{"blob", blob}})).ok());
  ASSERT_TRUE(run_task(s.insert_one("big", Json{{"blob", std::string(3'000'000, 'x')}})).ok());
  const std::string over =
      "Quota exceeded for tenant t: documents read at once are limited to 2097152 bytes, half of the 4 MB "
      "memory limit";
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::uint64_t> memory_limit_mb;
    std::size_t found;  // 0: refused
  };
  // Three documents, 1,800,000 bytes of text, fit under 4 MB, so the find's own limit decides what
  // counts. Five pass without a memory limit, and with 32 MB, whose half is 16 MB.
  for (const Case& c : std::vector<Case>{{{}, 4, 0}, {3, 4, 3}, {{}, {}, 5}, {{}, 32, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.limit.value_or(-1) << " " << c.memory_limit_mb.value_or(0));
    FindOptions options;
    options.limit = c.limit;
    options.reader_memory_limit_mb = c.memory_limit_mb;
    auto found = run_task(s.find("blobs", Json::object(), options));
    if (c.found == 0) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().to_string(), over);
    } else {
      ASSERT_TRUE(found.ok()) << found.error().to_string();
      EXPECT_EQ(found->size(), c.found);
    }
  }
  // A single document is refused as well: 3,000,000 bytes exceed half of 4 MB, but fit into half
  // of 8 MB.
  auto big = run_task(s.find_one("big", Json::object(), 4));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), over);
  EXPECT_TRUE(run_task(s.find_one("big", Json::object(), 8))->has_value());
}

// Table names drop characters such as '-', so "a-b" and "ab" would both become collection_t_ab.
// The store must notice this and give the later one a different table.
TEST_F(DocDbTest, CollidingNamesAreKeptApart) {
  auto s = scoped("t");
  ASSERT_TRUE(run_task(s.insert_one("a-b", Json{{"from", "a-b"}})).ok());
  ASSERT_TRUE(run_task(s.insert_one("ab", Json{{"from", "ab"}})).ok());
  auto ab = run_task(s.find("ab", Json::object()));
  auto a_b = run_task(s.find("a-b", Json::object()));
  ASSERT_EQ(ab->size(), 1u);
  ASSERT_EQ(a_b->size(), 1u);
  EXPECT_EQ((*ab)[0]["from"], "ab");
  EXPECT_EQ((*a_b)[0]["from"], "a-b");
  // After a restart (new store, empty caches) each pair still finds its own table.
  open();
  ab = run_task(scoped("t").find("ab", Json::object()));
  ASSERT_EQ(ab->size(), 1u);
  EXPECT_EQ((*ab)[0]["from"], "ab");
  // Tenants whose ids sanitise alike are apart too.
  ASSERT_TRUE(run_task(scoped("t-1").insert_one("x", Json{{"who", "t-1"}})).ok());
  ASSERT_TRUE(run_task(scoped("t1").insert_one("x", Json{{"who", "t1"}})).ok());
  EXPECT_EQ(run_task(scoped("t1").find("x", Json::object()))->size(), 1u);
  auto stats = run_task(scoped("t").get_stats());
  ASSERT_TRUE(stats.ok());
  // Counts tenant t's two documents and leaves out those of t-1 and t1.
  EXPECT_EQ(stats->total_documents, 2);
  EXPECT_EQ(stats->total_size_bytes, 2048);
  std::string sch = schema();
  // This plain name went to "a-b", which was inserted first.
  EXPECT_NE(sch.find("CREATE TABLE IF NOT EXISTS \"collection_t_ab\""), std::string::npos) << sch;
  // The later pair's table is named from the SHA-256 of "t\0ab".
  EXPECT_NE(sch.find("collection_784625f4e489c7b14e8dfcdac72d43081bfcedfa6cb79aeb896de5422d9bcdbc_dup"),
            std::string::npos)
      << sch;
}

// Finds, deletes and statistics on an unknown collection must succeed and leave no table behind.
// Writes to known collections go on at the limit, while an insert or update naming a new one is
// refused.
TEST_F(DocDbTest, ReadsCreateNothingAndTheLimitSurvivesRestart) {
  auto s = scoped("t", 2);
  EXPECT_TRUE(run_task(s.find("ghost", Json::object()))->empty());
  EXPECT_FALSE(run_task(s.find_one("ghost", Json::object()))->has_value());
  EXPECT_EQ(*run_task(s.delete_one("ghost", Json::object())), 0u);
  EXPECT_TRUE(run_task(s.get_stats())->collections.empty());
  // Looks into the file itself, since a table could exist without appearing in the statistics.
  EXPECT_EQ(schema().find("ghost"), std::string::npos);

  ASSERT_TRUE(run_task(s.insert_one("one", Json::object())).ok());
  ASSERT_TRUE(run_task(s.insert_one("two", Json::object())).ok());
  auto third = run_task(s.insert_one("three", Json::object()));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().to_string(), "Resource limit exceeded: collections limit is 2, current count is 2");
  // A new front (as after a restart) still writes to the collections the tenant has.
  open();
  auto again = scoped("t", 2);
  EXPECT_TRUE(run_task(again.insert_one("one", Json::object())).ok());
  EXPECT_TRUE(run_task(again.update_one("two", Json::object(), Json{{"x", 1}})).ok());
  EXPECT_FALSE(run_task(again.insert_one("three", Json::object())).ok());
  EXPECT_FALSE(run_task(again.update_one("three", Json::object(), Json{{"x", 1}})).ok());
}

TEST_F(DocDbTest, NamesDifferingOnlyInCaseKeepTheirOwnDocuments) {
  // SQLite compares table names without case, so these pairs must not end on one table.
  struct Case {
    std::string tenant_a, coll_a, tenant_b, coll_b;
  };
  const std::vector<Case> cases = {
      {"t", "users", "t", "Users"},
      {"acme", "orders", "Acme", "orders"},
      {"Acme2", "Items", "acme2", "items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant_a + "/" + c.coll_a + " vs " + c.tenant_b + "/" + c.coll_b);
    auto a = scoped(c.tenant_a);
    auto b = scoped(c.tenant_b);
    // Both sides use the same "_id", so a shared table would show as a failed insert or as the
    // wrong "who".
    ASSERT_TRUE(run_task(a.insert_one(c.coll_a, Json{{"_id", "same"}, {"who", "a"}})).ok());
    auto second = run_task(b.insert_one(c.coll_b, Json{{"_id", "same"}, {"who", "b"}}));
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    // The first round runs on the store that wrote the documents, the second on a fresh one that
    // has to find the tables from the file.
    for (int round = 0; round < 2; ++round) {
      auto in_a = run_task(scoped(c.tenant_a).find(c.coll_a, Json::object()));
      auto in_b = run_task(scoped(c.tenant_b).find(c.coll_b, Json::object()));
      ASSERT_TRUE(in_a.ok() && in_b.ok());
      ASSERT_EQ(in_a->size(), 1u);
      ASSERT_EQ(in_b->size(), 1u);
      EXPECT_EQ((*in_a)[0]["who"], "a");
      EXPECT_EQ((*in_b)[0]["who"], "b");
      open();  // and again with empty caches, as after a restart
    }
    // A delete through one name must leave the other's document in place.
    EXPECT_EQ(*run_task(scoped(c.tenant_b).delete_one(c.coll_b, Json::object())), 1u);
    EXPECT_EQ(run_task(scoped(c.tenant_a).find(c.coll_a, Json::object()))->size(), 1u);
  }
}

// Works like IncrementRun, but counts the inserts that were let through.
struct LimitRun {
  std::shared_ptr<TenantScopedDatabase> db;
  std::atomic<int> remaining{0};
  std::atomic<int> admitted{0};
  std::promise<void> all_done;
};

common::async::Task<void> insert_into_new_collection(std::shared_ptr<LimitRun> run, int i) {
  std::string name = fmt::format("c{}", i);
  Json doc = Json::object();
  // Every caller names a collection of its own, c0 to c19, so each insert asks for a new place
  // under the limit.
  auto r = co_await run->db->insert_one(std::move(name), std::move(doc));
  if (r.ok()) run->admitted.fetch_add(1);
  if (run->remaining.fetch_sub(1) == 1) run->all_done.set_value();
}

// Checking the limit and creating the collection must act as one step. If callers could check side
// by side, more than two of the 20 might see room.
TEST_F(DocDbTest, CollectionLimitHoldsUnderConcurrentInserts) {
  constexpr int kCallers = 20;
  auto run = std::make_shared<LimitRun>();
  run->db = std::make_shared<TenantScopedDatabase>(db_, "t", 2);
  run->remaining = kCallers;
  auto done = run->all_done.get_future();
  static auto* sched = new common::async::MultiThreadScheduler(8);  // outlives blocking-pool posts
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(sched->executor(), insert_into_new_collection(run, i), boost::asio::detached);
  }
  done.wait();
  EXPECT_EQ(run->admitted.load(), 2);
  // The collections that exist must agree with the number of successful inserts.
  EXPECT_EQ(run_task(run->db->get_stats())->collections.size(), 2u);
}

// The limit counts collections that exist, not those once let through: "second" takes the only
// place, and "first" is refused although its update was admitted before.
TEST_F(DocDbTest, UpdateThatCreatesNothingDoesNotUseUpTheLimit) {
  auto s = scoped("t", 1);
  // Admitted by the limit but matching nothing: no collection comes into being.
  auto upd = run_task(s.update_one("first", Json::object(), Json{{"x", 1}}));
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->matched_count, 0u);
  ASSERT_TRUE(run_task(s.insert_one("second", Json::object())).ok());
  auto over = run_task(s.insert_one("first", Json::object()));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Resource limit exceeded: collections limit is 1, current count is 1");
}

TEST_F(DocDbTest, QueryEdgeFormsAnswerOrRefuseClearly) {
  auto s = scoped("t");
  ASSERT_TRUE(run_task(s.insert_one("m", Json{{"_id", "arr"}, {"tags", Json::array({1, 2})}})).ok());
  ASSERT_TRUE(run_task(s.insert_one("m", Json{{"_id", "str"}, {"tags", "ab"}})).ok());
  ASSERT_TRUE(run_task(s.insert_one("m", Json{{"_id", "obj"}, {"tags", Json{{"a", 1}, {"b", 2}}}})).ok());
  ASSERT_TRUE(run_task(s.insert_one("m", Json{{"_id", "none"}})).ok());
  // $size applies to arrays alone. The two-character string, the object with two keys and the
  // document without "tags" must not match.
  auto sized = run_task(s.find("m", Json::parse(R"({"tags":{"$size":2}})")));
  ASSERT_TRUE(sized.ok()) << sized.error().to_string();
  ASSERT_EQ(sized->size(), 1u);
  EXPECT_EQ((*sized)[0]["_id"], "arr");

  struct Case {
    std::string filter;
    std::string error;  // empty: answers, with `count` documents
    std::size_t count = 0;
  };
  // An empty $or or $and is refused, whereas an empty filter inside one matches all four
  // documents. A "_tenant_id" given by the caller is ignored, so naming another tenant neither
  // narrows the result nor reaches that tenant's data.
  const std::vector<Case> cases = {
      {R"({"$or":[]})", "Invalid request: $or needs at least one filter"},
      {R"({"$and":[]})", "Invalid request: $and needs at least one filter"},
      {R"({"$and":[{}]})", "", 4},
      {R"({"$or":[{},{"_id":"arr"}]})", "", 4},
      {R"({"$and":[{"_tenant_id":"other"}]})", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = run_task(s.find("m", Json::parse(c.filter)));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// A tenant id, a field name and a collection name each carry a quote and a DROP statement. The
// first two are accepted as plain data, the third is refused by the name rules.
TEST_F(DocDbTest, HostileNamesHaveNoSqlEffect) {
  auto s = scoped("t\"; DROP TABLE _collections_meta; --]");
  const std::string field = "a\"; DROP TABLE _collections_meta; --]";
  Json doc = Json::object();
  doc[field] = "v";
  auto id = run_task(s.insert_one("x", doc));
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  auto back = run_task(s.find_one("x", Json::object()));
  ASSERT_TRUE(back.ok() && back->has_value());
  // The field name must return exactly as it was given, quote included.
  EXPECT_EQ((**back)[field], "v");
  auto bad_coll = run_task(s.insert_one("x\"; DROP TABLE y; --", doc));
  ASSERT_FALSE(bad_coll.ok());
  EXPECT_EQ(bad_coll.error().kind(), PlatformErrorKind::InvalidKey);
  auto filtered = run_task(s.find("x", Json{{field, "v"}}));
  // The field name is bound as a JSON path, never pasted into SQL. A path cannot address a name
  // holding '"', so the query answers with no match instead of an error or any SQL effect.
  ASSERT_TRUE(filtered.ok()) << filtered.error().to_string();
  EXPECT_TRUE(filtered->empty());
  // The table that the names try to drop must still be there, with its definition intact.
  std::string sch = schema();
  EXPECT_NE(sch.find("CREATE TABLE _collections_meta (\n    tenant_id TEXT NOT NULL,\n    collection_name TEXT NOT "
                     "NULL,\n    created_at INTEGER NOT NULL,\n    document_count INTEGER DEFAULT 0,\n    PRIMARY KEY "
                     "(tenant_id, collection_name)\n);"),
            std::string::npos)
      << sch;
  // Just letters, digits and underscores of the tenant id reach the names of tables and indexes:
  // the quote, semicolons, spaces, dashes and bracket are gone.
  EXPECT_NE(sch.find("CREATE INDEX \"idx_collection_tDROPTABLE_collections_meta_x_tenant\" ON "
                     "\"collection_tDROPTABLE_collections_meta_x\"(tenant_id);"),
            std::string::npos)
      << sch;
}

}  // namespace
}  // namespace platform::database
