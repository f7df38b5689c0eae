// A tenant's document calls through `brisendal preview`, written as an attacker would write them:
// the largest update of one tenant never locks another tenant's writes out; a caller that gets no
// database connection within the pool's time-out fails with the pool's error instead of queueing
// behind the call that holds it; a find whose result passes the budget of the tenant's memory
// limit fails at once with an error the handler catches, and the process's peak memory stays near
// the limit. The database file is prepared and locked from outside with SQLite itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "tenant_preview.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Preview;
using e2e::status_figure;

// Every route answers 200 with its outcome; a failed platform call gives "refused: " and the
// caught error's message.
constexpr const char* k_server = R"(
async function handleRequest(req) {
  const url = new URL(req.url);
  const q = url.searchParams;
  const c = q.get('c');
  const text = (s) => new Response(s, { headers: { 'content-type': 'text/plain' } });
  const attempt = async (f) => {
    try { return await f(); } catch (e) { return 'refused: ' + e.message; }
  };
  const insert = (collection, doc) => attempt(() => platform.db.insertOne(collection, doc).then(() => 'stored'));
  switch (url.pathname) {
    case '/put-doc': return text(await insert(c, { _id: q.get('id') }));
    case '/insert': return text(await insert('notes', { i: q.get('i') }));
    case '/unset-all': {
      const keys = {};
      for (let i = 0; i < Number(q.get('n')); i++) keys['k' + i] = 1;
      return text(await attempt(async () => JSON.stringify(await platform.db.updateOne(c, {}, { $unset: keys }))));
    }
    case '/keys':
      return text(await attempt(async () => 'keys ' + Object.keys(await platform.db.findOne(c, {})).length));
    case '/two-inserts': {
      const settled = [];
      const racer = (n) => platform.db.insertOne(c, { n }).then(() => 'stored', (e) => 'refused: ' + e.message)
                                                         .then((outcome) => { settled.push(outcome); });
      await Promise.all([racer(1), racer(2)]);
      return text(JSON.stringify(settled));
    }
    case '/find': {
      const options = q.has('limit') ? { limit: Number(q.get('limit')) } : {};
      return text(await attempt(async () => 'found ' + (await platform.db.find(c, {}, options)).length));
    }
    case '/find-one': return text(await attempt(async () => 'found ' + (await platform.db.findOne(c, {}))._id));
  }
  return text('app');
}
)";

// The preview's database file, opened beside it.
class Sqlite {
 public:
  explicit Sqlite(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << file;
    sqlite3_busy_timeout(db_, 20000);
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Runs `sql` with the text parameters `params`; the first column of the first row, if any.
  std::string run(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return {};
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_TRANSIENT);
    }
    std::string first;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql.substr(0, 200) << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return first;
  }
  // The table of the one collection named `collection`.
  std::string table_of(const std::string& collection) {
    return run("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE ?", {"collection_%_" + collection});
  }
  // Adds a document to the collection's table as the tenant of its first row.
  void add(const std::string& table, const std::string& id, const std::string& document) {
    run("INSERT INTO \"" + table + "\" (id, tenant_id, document, created_at, updated_at) "
        "SELECT ?, tenant_id, ?, 0, 0 FROM \"" + table + "\" LIMIT 1",
        {id, document});
  }

 private:
  sqlite3* db_ = nullptr;
};

class TenantDatabase : public ::testing::Test {
 protected:
  TenantDatabase() : bundle_("tenant-database-", k_server) {}
  const fs::path& dir() const { return bundle_.path(); }

 private:
  e2e::BundleDir bundle_;
};

// Tenant A removes 100,000 keys from its document of 100,000 keys with one $unset; all the while
// tenant B inserts documents, and every insert succeeds.
TEST_F(TenantDatabase, LargestUpdateLocksNoOtherTenantOut) {
  constexpr int kKeys = 100000;
  Preview p(dir(), {}, true);
  ASSERT_TRUE(p.ready()) << p.output();
  ASSERT_EQ(p.get("/put-doc?c=big&id=big", "tenant-a-key").body, "stored");
  ASSERT_EQ(p.get("/insert?i=first", "tenant-b-key").body, "stored");
  {
    std::string members;
    for (int i = 0; i < kKeys; ++i) members += ",\"k" + std::to_string(i) + "\":1";
    Sqlite db(p.database());
    db.run("UPDATE \"" + db.table_of("big") + "\" SET document = substr(document, 1, length(document) - 1) || ? || '}'",
           {members});
  }
  ASSERT_EQ(p.get("/keys?c=big", "tenant-a-key").body, "keys " + std::to_string(kKeys + 4));

  std::atomic<bool> updating{true};
  auto update = std::async(std::launch::async, [&] {
    auto answer = p.get("/unset-all?c=big&n=" + std::to_string(kKeys), "tenant-a-key");
    updating = false;
    return answer;
  });
  const int b_inserts = e2e::calls_while(p, updating, "/insert", "tenant-b-key");
  const auto updated = update.get();
  EXPECT_EQ(updated.body, R"({"matchedCount":1,"modifiedCount":1})") << updated.status << " " << updated.error;
  EXPECT_EQ(p.get("/keys?c=big", "tenant-a-key").body, "keys 4");
  std::cout << "[ update of " << kKeys << " keys ] tenant B inserts during it: " << b_inserts << "\n";
  EXPECT_GE(b_inserts, 1);
}

// One connection, a 500 ms acquire time-out, and the database write-locked from outside: of two
// inserts started together, one holds the connection while it waits for the lock; the other fails
// with the pool's time-out while the first still waits, and the first then fails on the lock.
TEST_F(TenantDatabase, WaitForAConnectionEndsAtTheAcquireTimeout) {
  Preview p(dir(), {}, false,
            {{"PLATFORM_DB_MAX_CONNECTIONS", "1"}, {"PLATFORM_DB_CONNECTION_TIMEOUT_MS", "500"}});
  ASSERT_TRUE(p.ready()) << p.output();
  ASSERT_EQ(p.get("/put-doc?c=locked&id=first").body, "stored");
  Sqlite outside(p.database());
  outside.run("BEGIN EXCLUSIVE");
  const auto answer = p.get("/two-inserts?c=locked");
  outside.run("ROLLBACK");
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  const std::string pool_timeout = "Database error: pool timed out while waiting for an open connection";
  const auto first_settled = answer.body.find("refused: ");
  const auto second_settled = answer.body.find("refused: ", first_settled + 1);
  ASSERT_NE(second_settled, std::string::npos) << answer.body;
  // Settled in this order: the time-out came while the other call still held the connection.
  EXPECT_NE(answer.body.substr(0, second_settled).find(pool_timeout), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("database is locked", second_settled), std::string::npos) << answer.body;
  EXPECT_EQ(p.get("/put-doc?c=locked&id=after").body, "stored");
}

// 24 documents of 8 MB and one of 40 MB at --memory-limit 64: a find of them all and a findOne of
// the big one fail with the budget's error, which the handler catches; a find within the budget
// still answers; the process's peak resident memory grows by less than twice the limit.
TEST_F(TenantDatabase, HeavyFindsReadUnderTheMemoryLimit) {
  Preview p(dir(), {"--memory-limit", "64"}, false);
  ASSERT_TRUE(p.ready()) << p.output();
  ASSERT_EQ(p.get("/put-doc?c=blobs&id=first").body, "stored");
  ASSERT_EQ(p.get("/put-doc?c=huge&id=first").body, "stored");
  {
    Sqlite db(p.database());
    const std::string blobs = db.table_of("blobs");
    const std::string blob(8'000'000, 'x');
    for (int i = 0; i < 24; ++i) {
      const std::string id = "b" + std::to_string(i);
      db.add(blobs, id, R"({"_id":")" + id + R"(","blob":")" + blob + R"("})");
    }
    db.run("UPDATE \"" + db.table_of("huge") + "\" SET document = ?",
           {R"({"_id":"huge","blob":")" + std::string(40'000'000, 'x') + R"("})"});
  }
  const long before = status_figure(p.pid(), "VmHWM");
  const std::string over = "Quota exceeded for tenant dev-tenant-001: documents read at once are limited to "
                           "33554432 bytes, half of the 64 MB memory limit";
  struct Row {
    std::string path;
    std::string answer;
  };
  for (const Row& row : std::vector<Row>{{"/find?c=blobs", "refused: DB find error: " + over},
                                         {"/find-one?c=huge", "refused: DB findOne error: " + over},
                                         {"/find?c=blobs&limit=3", "found 3"}}) {
    SCOPED_TRACE(row.path);
    const auto answer = p.get(row.path);
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, row.answer);
  }
  const long grown_mib = (status_figure(p.pid(), "VmHWM") - before) / 1024;
  std::cout << "[ peak RSS growth over finds of 232 MB ] " << grown_mib << " MiB\n";
  EXPECT_LT(grown_mib, 128);
  EXPECT_TRUE(p.running());
}

}  // namespace
