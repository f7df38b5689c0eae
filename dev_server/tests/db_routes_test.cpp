// The document routes over the real server on a 60-document collection: find options and their
// defaults, body refusals, findOne, inserts and their ids, real update and delete counts, tenant
// separation and collection names refused below the routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "dev_server/db_routes.hpp"
#include "dev_server/tests/dev_server_fixture.hpp"

namespace dev_server {
namespace {

using common::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::DevServerTest;

// GoogleTest builds a new fixture for each test, so each one starts with its own server, its own
// database file and the same 60 documents, and may change them freely.
class DbRoutes : public DevServerTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 60; ++i) {
      // Document i has "_id" d(100 + i) and "n" i, so they run from d100 with n 0 to d159 with n
      // 59. No tenant header is sent, which leaves them with the default tenant.
      auto reply = client_.json("PUT", "/api/db/items", Json({{"_id", "d" + std::to_string(100 + i)}, {"n", i}}).dump());
      // A fatal failure in SetUp keeps the test body from running on a half-filled collection.
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
  }
  // Posts a find body and returns the number of documents in the reply. On an error status it
  // gives SIZE_MAX, which no expected count equals, and leaves the error body unparsed.
  std::size_t found(const std::string& body, std::vector<std::string> headers = {}) {
    auto reply = client_.json("POST", "/api/db/items", body, std::move(headers));
    EXPECT_EQ(reply.status, 200) << body << ": " << reply.body;
    return reply.status == 200 ? reply.json().size() : SIZE_MAX;
  }
  // Tables of the SQLite file whose names contain `part`.
  int tables_named(const std::string& part) {
    // Opens a second, read-only connection to the file the running server is using, to see which
    // tables really exist.
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_.path() / "brisendal.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // instr looks for the literal text; with LIKE, an underscore or percent sign in `part` would
    // act as a wildcard.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND instr(name, ?) > 0", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, part.c_str(), -1, SQLITE_TRANSIENT);
    // -1 marks a failed query, so a check for 0 tables cannot pass by accident.
    int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }
};

TEST_F(DbRoutes, FindOptions) {
  struct Case {
    const char* body;
    std::size_t count;
  };
  // Missing or null options mean a limit of 50, while an options object without "limit" means no
  // limit, hence 60. Skip 58 leaves 60 - 58 = 2 documents even with limit 5, and the largest
  // unsigned 64-bit limit must not wrap. The array forms are positional: filter then options, and
  // within options the limit comes first, then the skip.
  const Case cases[] = {
      {R"({"filter":{}})", 50},
      {R"({"filter":null})", 50},
      {R"({"filter":{},"options":null})", 50},
      {R"({"filter":{},"options":{}})", 60},
      {R"({"filter":{},"options":{"skip":10}})", 50},
      {R"({"filter":{},"options":{"limit":5,"skip":58}})", 2},
      {R"({"filter":{},"options":{"limit":0}})", 0},
      {R"({"filter":{},"options":{"limit":18446744073709551615}})", 60},
      {R"({"filter":{},"extra":1})", 50},
      {R"([{}, {"limit":1}])", 1},
      {R"([{}, [3, 0, null]])", 3},
      {R"({"filter":{"n":7}})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.body), c.count) << c.body;
  // No document has a field "x", so they all tie in this sort and d100, the first one inserted, is
  // expected to lead.
  auto sorted = client_.json("POST", "/api/db/items", R"({"filter":{},"options":{"sort":{"x":1},"limit":2}})").json();
  EXPECT_EQ(sorted[0]["_id"], "d100");
  // The field that marks a document's tenant must not show up in replies.
  for (const auto& doc : client_.json("POST", "/api/db/items", R"({"filter":{}})").json()) {
    EXPECT_FALSE(doc.contains("_tenant_id"));
  }
}

TEST_F(DbRoutes, BodyRefusals) {
  struct Case {
    const char* body;
    const char* content_type;
    long status;
  };
  // 422 is for JSON that parses but has the wrong shape, 400 for text that is not complete JSON,
  // and 415 for another content type. A repeated "filter" is refused rather than resolved to one
  // of the two, and the array form needs its options element although the object form may leave
  // options out.
  const Case cases[] = {
      {R"({"options":{"limit":5}})", "application/json", 422},
      {R"({"filter":{},"options":{"limit":-1}})", "application/json", 422},
      {R"({"filter":{},"options":{"limit":1.5}})", "application/json", 422},
      {R"({"filter":{},"options":{"skip":"1"}})", "application/json", 422},
      {R"({"filter":{},"options":5})", "application/json", 422},
      {R"({"filter":{},"options":[1,2]})", "application/json", 422},
      {R"([{}])", "application/json", 422},
      {R"({"filter":{},"filter":{}})", "application/json", 422},
      {R"({"filter":)", "application/json", 400},
      {R"({"filter":{}})", "text/plain", 415},
  };
  for (const auto& c : cases) {
    auto reply = client_.json("POST", "/api/db/items", c.body, {std::string("Content-Type: ") + c.content_type});
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
  }
  // An update needs both the filter and the update part, in the object form as in the array form.
  EXPECT_EQ(client_.json("POST", "/api/db/items/update", R"({"filter":{}})").status, 422);
  EXPECT_EQ(client_.json("POST", "/api/db/items/update", R"([{}])").status, 422);
  // del() sends neither a body nor a Content-Type, so the media type is what gets refused.
  EXPECT_EQ(client_.del("/api/db/items/delete").status, 415);
  EXPECT_EQ(client_.get("/api/db/items").status, 405);
  EXPECT_EQ(client_.get("/api/db/items/findOne").status, 405);
  EXPECT_EQ(found(R"({"filter":{}})"), 50u);  // nothing was changed by the refusals
}

TEST_F(DbRoutes, FindOneAndNewCollections) {
  // findOne takes the bare filter as its body, with no "filter" member around it. The document
  // with n 42 is d142, as 100 + 42.
  auto one = client_.json("POST", "/api/db/items/findOne", R"({"n":42})");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["_id"], "d142");
  EXPECT_FALSE(one.json().contains("_tenant_id"));
  EXPECT_EQ(client_.json("POST", "/api/db/items/findOne", "null").status, 200);
  // A miss is a 404 with an empty body, not a JSON error.
  auto none = client_.json("POST", "/api/db/items/findOne", R"({"n":1000})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
  // Reading a collection nobody has written to gives an empty list, not an error.
  EXPECT_EQ(client_.json("POST", "/api/db/fresh", R"({"filter":{}})").body, "[]");
  EXPECT_EQ(client_.json("POST", "/api/db/fresh2/findOne", "{}").status, 404);
  // A hostile field name is only a path the store binds as a value: it matches nothing.
  auto odd = client_.json("POST", "/api/db/items", R"({"filter":{"a') OR 1=1 --":1}})");
  EXPECT_EQ(odd.body, "[]");
  EXPECT_EQ(client_.json("DELETE", "/api/db/items/delete", R"({"n') OR 1=1 --":1})").body, R"({"deleted":0})");
  // The empty options object lifts the default limit; with it in place the answer would be 50
  // whether or not a few documents had been lost.
  EXPECT_EQ(found(R"({"filter":{},"options":{}})"), 60u);
}

TEST_F(DbRoutes, InsertIds) {
  // The id comes from "_id", else from "id", else the server makes one up; the next three inserts
  // take these cases in turn.
  auto text = client_.json("PUT", "/api/db/ids", R"({"_id":"abc","v":1})");
  EXPECT_EQ(text.body, R"({"id":"abc"})");
  auto other = client_.json("PUT", "/api/db/ids", R"({"id":"via-id"})");
  EXPECT_EQ(other.body, R"({"id":"via-id"})");
  auto fresh = client_.json("PUT", "/api/db/ids", R"({"v":2})");
  ASSERT_EQ(fresh.status, 200);
  const std::string id = fresh.json()["id"];
  EXPECT_THAT(id, MatchesRegex("[-_0-9a-zA-Z]{21}"));
  // Looking the document up by the answered id shows that it was stored under that very id.
  EXPECT_EQ(client_.json("POST", "/api/db/ids/findOne", Json({{"_id", id}}).dump()).json()["v"], 2);
  // An id stored nowhere is never answered: such documents are refused and nothing is stored.
  for (const char* body : {R"({"_id":5})", R"({"_id":null})", R"({"id":[1]})", R"([1,2])", "7", R"("text")"}) {
    auto refused = client_.json("PUT", "/api/db/ids", body);
    EXPECT_EQ(refused.status, 500) << body;
    EXPECT_THAT(refused.json()["error"].get<std::string>(), StartsWith("Invalid request: ")) << body;
  }
  // "abc" is already taken: the insert fails in the database, and the first document keeps its v
  // of 1, as checked below.
  auto duplicate = client_.json("PUT", "/api/db/ids", R"({"_id":"abc","v":9})");
  EXPECT_EQ(duplicate.status, 500);
  EXPECT_THAT(duplicate.json()["error"].get<std::string>(), StartsWith("Database error: "));
  // Three documents remain: "abc", "via-id" and the one with the generated id. None of the refused
  // bodies left anything behind.
  EXPECT_EQ(client_.json("POST", "/api/db/ids", R"({"filter":{},"options":{}})").json().size(), 3u);
  EXPECT_EQ(client_.json("POST", "/api/db/ids/findOne", R"({"_id":"abc"})").json()["v"], 1);
}

TEST_F(DbRoutes, UpdateAndDeleteCountWhatTheyChanged) {
  EXPECT_EQ(client_.json("POST", "/api/db/items/update", R"({"filter":{"n":999},"update":{"$set":{"x":1}}})").body,
            R"({"modified":0})");
  EXPECT_EQ(client_.json("POST", "/api/db/items/update", R"({"filter":{"n":3},"update":{"$set":{"x":1}}})").body,
            R"({"modified":1})");
  // The array form is filter then update, here without "$set". The lookup by n 4 that follows
  // still finds the document, so the plain fields were merged into it and did not replace it.
  EXPECT_EQ(client_.json("POST", "/api/db/items/update", R"([{"n":4}, {"x":2}])").body, R"({"modified":1})");
  EXPECT_EQ(client_.json("POST", "/api/db/items/findOne", R"({"n":4})").json()["x"], 2);
  for (int i = 0; i < 3; ++i) client_.json("PUT", "/api/db/three", R"({"tag":"t"})");
  EXPECT_EQ(client_.json("DELETE", "/api/db/three/delete", R"({"tag":"none"})").body, R"({"deleted":0})");
  // All three documents match the filter, yet a delete removes one at a time, leaving 2, 1 and
  // then 0.
  for (int left = 2; left >= 0; --left) {
    EXPECT_EQ(client_.json("DELETE", "/api/db/three/delete", R"({"tag":"t"})").body, R"({"deleted":1})");
    EXPECT_EQ(client_.json("POST", "/api/db/three", R"({"filter":{}})").json().size(), static_cast<std::size_t>(left));
  }
  EXPECT_EQ(client_.json("DELETE", "/api/db/three/delete", R"({"tag":"t"})").body, R"({"deleted":0})");
}

TEST_F(DbRoutes, TenantsNeverTouchEachOther) {
  const std::vector<std::string> b = {"x-tenant-id: tenant-b"};
  // The collection name is shared, but tenant-b sees none of the 60 documents in it.
  EXPECT_EQ(found(R"({"filter":{}})", b), 0u);
  EXPECT_EQ(client_.json("POST", "/api/db/items/update", R"({"filter":{},"update":{"$set":{"hit":1}}})", b).body,
            R"({"modified":0})");
  EXPECT_EQ(client_.json("DELETE", "/api/db/items/delete", "{}", b).body, R"({"deleted":0})");
  // Naming dev-tenant outright finds what SetUp wrote without a header, so that is the default
  // tenant. All 60 are still there after the other tenant's delete with an empty filter.
  EXPECT_EQ(found(R"({"filter":{},"options":{}})", {"x-tenant-id: dev-tenant"}), 60u);
  EXPECT_EQ(client_.json("POST", "/api/db/items", R"({"filter":{"hit":1}})").json().size(), 0u);
  // Ids are unique per tenant: tenant-b can store its own d100, and the default tenant's d100
  // still has n 0.
  ASSERT_EQ(client_.json("PUT", "/api/db/items", R"({"_id":"d100","mine":true})", b).status, 200);
  EXPECT_EQ(client_.json("POST", "/api/db/items/findOne", R"({"_id":"d100"})").json()["n"], 0);
}

TEST_F(DbRoutes, CollectionNamesAreRefusedBelowTheRoutes) {
  // The escapes decode to a quote, a semicolon and a space. ".." reaches the server because the
  // client sends paths as they are.
  for (const char* name : {"a%22b", "x%3By", "..", "_meta", "a%20b"}) {
    // Route 0 inserts, 1 finds and 2 updates; all three must refuse the name with the same error.
    for (int route = 0; route < 3; ++route) {
      auto reply = route == 0   ? client_.json("PUT", std::string("/api/db/") + name, "{}")
                   : route == 1 ? client_.json("POST", std::string("/api/db/") + name, R"({"filter":{}})")
                                : client_.json("POST", std::string("/api/db/") + name + "/update",
                                               R"({"filter":{},"update":{"a":1}})");
      EXPECT_EQ(reply.status, 500) << name << " " << route << ": " << reply.body;
      EXPECT_THAT(reply.json()["error"].get<std::string>(), StartsWith("Invalid key format: ")) << name;
    }
  }
  // A refused name must not have created a table on the way either.
  EXPECT_EQ(tables_named("\""), 0);
  EXPECT_EQ(tables_named(";"), 0);
  EXPECT_EQ(tables_named(".."), 0);
}

// Checks the parsed records directly, without a server: absent options give the limit of 50, an
// empty object leaves limit and sort unset.
TEST(DbRecords, FindOptionsDefaults) {
  auto none = DbFindRequest::from_json(Json::parse(R"({"filter":{}})"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->find_options().limit, 50);
  auto empty = DbFindRequest::from_json(Json::parse(R"({"filter":{},"options":{}})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->find_options().limit);
  EXPECT_FALSE(empty->find_options().sort);
  // A usable "_id" settles the matter, so the numeric "id" beside it is not looked at; on its own
  // it is refused.
  EXPECT_FALSE(insert_refusal(Json::parse(R"({"_id":"a","id":5})")));
  EXPECT_TRUE(insert_refusal(Json::parse(R"({"id":5})")));
}

}  // namespace
}  // namespace dev_server
