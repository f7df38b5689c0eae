// PlatformClient against the real development platform server (names as exactly those keys,
// documents round trip) and against a scripted server for the replies the real one never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "cli/platform_client/platform_client.hpp"
#include "common/async/scheduler.hpp"
#include "common/http/testing/scripted_server.hpp"
#include "common/testing/temp_dir.hpp"
#include "dev_server/tests/dev_server_fixture.hpp"

namespace brisendal::platform_client {
namespace {

using common::Json;
using common::http::testing::ScriptedReply;
using common::http::testing::ScriptedServer;
using ::testing::HasSubstr;

// Runs the client's coroutines from plain test code: run blocks the test thread until the task has
// finished on the fixture's scheduler and hands back its result.
class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(common::async::Task<T> task) {
    return common::async::block_on(sched_.executor(), std::move(task));
  }

  common::async::MultiThreadScheduler sched_{1};
};

// Member order matters: the server needs the directory's path and the client needs the server's
// port. Destruction runs in reverse, so the server is gone before its directory object is.
class RealServer : public ClientTest {
 protected:
  RealServer() : server_(dir_.path()), client_("http://localhost:" + std::to_string(server_.port())) {}

  common::testing::TempDir dir_;
  dev_server::testing::RunningDevServer server_;
  PlatformClient client_;
};

// Keeps the listing's order, so a test can check that order as well as the set of names.
std::vector<std::string> names(const KvListResponse& listing) {
  std::vector<std::string> out;
  for (const auto& key : listing.result) out.push_back(key.name);
  return out;
}

TEST_F(RealServer, NamesReachExactlyTheirKey) {
  // Key "a" is the witness: "a#b" or "a?b" sent unencoded would be cut at the mark and land on
  // "a". It has to survive every round unchanged.
  ASSERT_TRUE(run(client_.kv_put("demo", "a", Json("plain a"))).ok());
  // Each text would change meaning if sent raw: "/" adds a segment, "#" and "?" end the path, dot
  // segments are folded away, and "%41" would be decoded to "A".
  const std::string texts[] = {"a/b", "a#b", "a?b", "..", ".", "%41", "é", " ", "a b/../c", "x?y#z"};
  for (const std::string& name : texts) {
    SCOPED_TRACE(name);
    // The value holds the name itself, so reading another name's value cannot pass the comparison.
    const Json value = Json::object({{"for", name}});
    ASSERT_TRUE(run(client_.kv_put("demo", name, value)).ok());
    auto listing = run(client_.kv_list("demo", std::nullopt));
    ASSERT_TRUE(listing.ok()) << listing.error().to_string();
    EXPECT_THAT(names(*listing), ::testing::UnorderedElementsAre("a", name));
    auto read = run(client_.kv_get("demo", name));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    // An absent key falls back to JSON null, which differs from the stored object, so a missing
    // value fails here too.
    EXPECT_EQ(read->value_or(Json()), value);

    // Removing the name also restores the starting state: the next round again expects only "a"
    // and its own name in the listing.
    ASSERT_TRUE(run(client_.kv_delete("demo", name)).ok());
    auto gone = run(client_.kv_get("demo", name));
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    // Shows that the delete did not reach "a" instead of the name under test.
    auto kept = run(client_.kv_get("demo", "a"));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->value_or(Json()), Json("plain a"));
  }
}

TEST_F(RealServer, KeyValueOperations) {
  auto health = run(client_.health());
  ASSERT_TRUE(health.ok());
  EXPECT_TRUE(*health);

  // A stored null has to come back as a present value; only a key that does not exist gives an
  // empty optional.
  ASSERT_TRUE(run(client_.kv_put("demo", "null", Json())).ok());
  auto null_value = run(client_.kv_get("demo", "null"));
  ASSERT_TRUE(null_value.ok());
  ASSERT_TRUE(null_value->has_value());
  EXPECT_TRUE((*null_value)->is_null());

  // With "null" from above the namespace now holds four keys, of which the prefix "user:" selects
  // two.
  for (const char* key : {"user:1", "user:2", "other"}) ASSERT_TRUE(run(client_.kv_put("demo", key, Json(1))).ok());
  auto users = run(client_.kv_list("demo", std::string("user:")));
  ASSERT_TRUE(users.ok());
  EXPECT_THAT(names(*users), ::testing::ElementsAre("user:1", "user:2"));
  EXPECT_EQ(users->result_info.count, 2u);

  // A namespace the store refuses is the server's error, not an empty listing.
  auto refused = run(client_.kv_list("bad ns", std::nullopt));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Status);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().to_string(), "platform server answered 500: Invalid key format: invalid namespace format: bad ns");
  // The newline travels as "%0A", so the request itself is well formed and it is the server's own
  // key check that refuses it.
  auto refused_put = run(client_.kv_put("demo", "a\nb", Json(1)));
  ASSERT_FALSE(refused_put.ok());
  EXPECT_THAT(refused_put.error().detail, HasSubstr("key contains invalid characters"));
}

TEST_F(RealServer, DocumentsRoundTrip) {
  auto id = run(client_.db_insert_one("users", Json::parse(R"({"name":"Ada","n":1})")));
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  // This document has no "_id", so the id comes from the server, 21 characters long. The next
  // document brings its own, "b2", which the delete below relies on.
  EXPECT_EQ(id->size(), 21u);
  ASSERT_TRUE(run(client_.db_insert_one("users", Json::parse(R"({"_id":"b2","name":"Bob"})"))).ok());

  auto found = run(client_.db_find("users", Json::object(), Json::parse(R"({"limit":20})")));
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->size(), 2u);
  // The documents are expected in insertion order: the one with the server's id first, then Bob.
  EXPECT_EQ((*found)[0]["_id"], *id);
  EXPECT_EQ((*found)[1]["name"], "Bob");

  ASSERT_TRUE(run(client_.db_delete_one("users", Json::parse(R"({"_id":"b2"})"))).ok());
  // Empty options ask for no limit, so the single document left shows that the filter removed Bob
  // and nothing else.
  auto left = run(client_.db_find("users", Json::object(), Json::object()));
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["name"], "Ada");

  // The server refuses a document whose id it could not store: an error, not an empty id.
  auto refused = run(client_.db_insert_one("users", Json::parse("[1,2]")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_THAT(refused.error().detail, HasSubstr("Invalid request"));
}

TEST_F(ClientTest, HealthReadsTheStatusOnly) {
  ScriptedServer server;
  PlatformClient client(server.base_url() + "/");  // the trailing slash is dropped
  // 200 and 299 are the two ends of the healthy range. 404 and 500 are still successful calls,
  // with false as their value.
  const std::pair<unsigned, bool> cases[] = {{200, true}, {204, true}, {299, true}, {404, false}, {500, false}};
  for (const auto& [status, healthy] : cases) {
    // The body is deliberately not JSON: health must succeed without parsing it.
    server.answer("GET", "/health", ScriptedReply{status, "not json", "text/plain"});
    auto result = run(client.health());
    ASSERT_TRUE(result.ok()) << status;
    EXPECT_EQ(*result, healthy) << status;
  }
  // An exact "/health" proves that the base's trailing slash did not turn into "//health"; the
  // tenant header must be missing from this route alone.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/health");
    EXPECT_FALSE(request.header("x-tenant-id"));
  }
}

TEST_F(ClientTest, NoReplyIsAnError) {
  // A port that was free a moment ago: nothing listens there.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back before the acceptor closes.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  // Closing is essential: an open acceptor would take connections into its backlog, and the client
  // would wait instead of being refused.
  probe.close();
  // Covers two ways to get no reply, a refused connection and a base that is no URL at all; both
  // have to surface as the same error kind.
  for (const std::string base : {"http://127.0.0.1:" + std::to_string(port), std::string("not a url")}) {
    PlatformClient client(base);
    auto health = run(client.health());
    ASSERT_FALSE(health.ok()) << base;
    EXPECT_EQ(health.error().kind, ClientError::Kind::Request);
    EXPECT_THAT(health.error().to_string(), HasSubstr("request to the platform server failed: "));
    auto listing = run(client.kv_list("demo", std::nullopt));
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().kind, ClientError::Kind::Request);
  }
}

TEST_F(ClientTest, HealthWithALimitGivesUpOnASilentListener) {
  // Accepts connections (the backlog does) and never answers.
  boost::asio::io_context io;
  // Must stay open until health returns. The connection then succeeds, and only the 300 ms limit
  // can end the wait for a reply.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  PlatformClient client("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  auto health = run(client.health(std::chrono::milliseconds(300)));
  ASSERT_FALSE(health.ok());
  EXPECT_EQ(health.error().kind, ClientError::Kind::Request);
}

// Records one call of each operation below, then compares the requests one by one with a table, so
// the calls and the table rows must stay in the same order.
TEST_F(ClientTest, RequestsCarryTheTenantAndExactBodies) {
  ScriptedServer server;
  // The scripted reply is swapped between calls because each operation checks its own shape: a
  // listing object here, an array for db_find.
  server.answer_others(ScriptedReply{200, R"({"success":true,"result":[],"result_info":{"count":0}})"});
  PlatformClient client(server.base_url());
  ASSERT_TRUE(run(client.kv_list("demo", std::nullopt)).ok());
  ASSERT_TRUE(run(client.kv_list("demo", std::string("user:"))).ok());
  server.answer_others(ScriptedReply{200, "[]"});
  ASSERT_TRUE(run(client.db_find("users", Json::object(), Json::parse(R"({"limit":20})"))).ok());
  // An empty body is enough for the three calls that follow, as they look at the status and never
  // parse the reply.
  server.answer_others(ScriptedReply{200, ""});
  ASSERT_TRUE(run(client.kv_put("demo", "k", Json("v"))).ok());
  ASSERT_TRUE(run(client.kv_delete("demo", "k")).ok());
  ASSERT_TRUE(run(client.db_delete_one("users", Json::parse(R"({"_id":5})"))).ok());

  struct Expected {
    const char* method;
    const char* target;
    const char* body;
  };
  const Expected expected[] = {
      {"POST", "/api/kv/demo", "{}"},
      {"POST", "/api/kv/demo", R"({"prefix":"user:"})"},
      {"POST", "/api/db/users", R"({"filter":{},"options":{"limit":20}})"},
      {"PUT", "/api/kv/demo/k", R"("v")"},
      {"DELETE", "/api/kv/demo/k", ""},
      {"DELETE", "/api/db/users/delete", R"({"_id":5})"},
  };
  const auto seen = server.requests();
  // Has to hold before the table is indexed. It also proves that each of the six calls sent
  // exactly one request.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(seen[i].method, expected[i].method);
    EXPECT_EQ(seen[i].target, expected[i].target);
    EXPECT_EQ(seen[i].body, expected[i].body);
    EXPECT_EQ(seen[i].header("x-tenant-id"), "dev-tenant");
    // Stored values must never be given a time-to-live.
    EXPECT_FALSE(seen[i].header("x-ttl"));
    // kv_delete sends no body, so a content type is demanded only where there is one.
    if (!seen[i].body.empty()) EXPECT_EQ(seen[i].header("content-type"), "application/json");
  }
}

TEST_F(ClientTest, NamesAreSingleSegments) {
  ScriptedServer server;
  server.answer_others(ScriptedReply{200, "[]"});
  PlatformClient client(server.base_url());
  ASSERT_TRUE(run(client.kv_delete("n/s", "a#b")).ok());
  // Sent raw, these two names would climb out of "/api/kv/" and address another route.
  ASSERT_TRUE(run(client.kv_delete("..", "..")).ok());
  ASSERT_TRUE(run(client.db_find("user/1", Json::object(), Json::object())).ok());
  ASSERT_TRUE(run(client.db_delete_one("?", Json::object())).ok());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/kv/n%2Fs/a%23b");
  EXPECT_EQ(seen[1].target, "/api/kv/%2E%2E/%2E%2E");
  EXPECT_EQ(seen[2].target, "/api/db/user%2F1");
  // Unencoded, "?" would begin a query and "/delete" would no longer be part of the path.
  EXPECT_EQ(seen[3].target, "/api/db/%3F/delete");
}

TEST_F(ClientTest, KvGetTellsAbsentFromNullAndFailure) {
  ScriptedServer server;
  PlatformClient client(server.base_url());
  // The body is empty and so not valid JSON: the status alone has to decide that the key is
  // absent.
  server.answer("GET", "/api/kv/demo/gone", ScriptedReply{404, "", ""});
  server.answer("GET", "/api/kv/demo/null", ScriptedReply{200, "null"});
  server.answer("GET", "/api/kv/demo/broken", ScriptedReply{500, R"({"error":"Database error: disk I/O"})"});
  server.answer("GET", "/api/kv/demo/garbled", ScriptedReply{200, "{not json", "text/plain"});
  // The 100000 opening brackets are all closed, so the text is well-formed JSON and its depth is
  // the only ground for refusing it.
  server.answer("GET", "/api/kv/demo/deep", ScriptedReply{200, std::string(100000, '[') + std::string(100000, ']')});

  auto gone = run(client.kv_get("demo", "gone"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  auto null_value = run(client.kv_get("demo", "null"));
  ASSERT_TRUE(null_value.ok());
  ASSERT_TRUE(null_value->has_value());
  EXPECT_TRUE((*null_value)->is_null());
  // An error reply is never taken for the key's value.
  auto broken = run(client.kv_get("demo", "broken"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string(), "platform server answered 500: Database error: disk I/O");
  auto garbled = run(client.kv_get("demo", "garbled"));
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().kind, ClientError::Kind::Decode);
  // A value nested beyond the reader's depth is refused, not followed down the stack.
  auto deep = run(client.kv_get("demo", "deep"));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, ClientError::Kind::Decode);
}

TEST_F(ClientTest, FailedWritesAreErrors) {
  ScriptedServer server;
  PlatformClient client(server.base_url());
  server.answer_others(ScriptedReply{500, R"({"error":"Database error: disk full"})"});
  // These three operations share the result type ClientResult<void>, so one loop can check them
  // all; db_insert_one, db_find and kv_list return other types and are checked singly below.
  const std::vector<std::pair<const char*, ClientResult<void>>> writes = [&] {
    std::vector<std::pair<const char*, ClientResult<void>>> out;
    out.emplace_back("kv_put", run(client.kv_put("demo", "k", Json(1))));
    out.emplace_back("kv_delete", run(client.kv_delete("demo", "k")));
    out.emplace_back("db_delete_one", run(client.db_delete_one("users", Json::object())));
    return out;
  }();
  for (const auto& [name, result] : writes) {
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().to_string(), "platform server answered 500: Database error: disk full") << name;
  }
  auto insert = run(client.db_insert_one("users", Json::object()));
  ASSERT_FALSE(insert.ok());
  EXPECT_EQ(insert.error().status, 500);
  auto find = run(client.db_find("users", Json::object(), Json::object()));
  ASSERT_FALSE(find.ok());
  auto listing = run(client.kv_list("demo", std::nullopt));
  ASSERT_FALSE(listing.ok());

  // Without a JSON error text the status alone is reported.
  server.answer_others(ScriptedReply{503, "busy", "text/plain"});
  auto busy = run(client.kv_put("demo", "k", Json(1)));
  ASSERT_FALSE(busy.ok());
  // "busy" is not JSON, so the detail stays empty and the message ends after the status, without a
  // colon.
  EXPECT_EQ(busy.error().to_string(), "platform server answered 503");
}

TEST_F(ClientTest, RepliesOfTheWrongShape) {
  ScriptedServer server;
  PlatformClient client(server.base_url());
  struct Case {
    const char* body;
    bool ok;
  };
  // Only the first reply is complete; null and absent expirations both count as none. The others
  // lack result_info, have a fractional expiration, lack a name, or are empty.
  const Case listings[] = {
      {R"({"success":true,"result":[{"name":"a","expiration":null},{"name":"b"}],"result_info":{"count":2}})", true},
      {R"({"success":true,"result":[]})", false},
      {R"({"success":true,"result":[{"name":"a","expiration":1.5}],"result_info":{"count":1}})", false},
      {R"({"success":true,"result":[{"expiration":1}],"result_info":{"count":1}})", false},
      {"", false},
  };
  for (const auto& c : listings) {
    server.answer("POST", "/api/kv/demo", ScriptedReply{200, c.body});
    auto listing = run(client.kv_list("demo", std::nullopt));
    EXPECT_EQ(listing.ok(), c.ok) << c.body;
    if (!listing.ok()) {
      // The status was 200 each time, so the fault lies in the body and must be reported as
      // Decode, not Status.
      EXPECT_EQ(listing.error().kind, ClientError::Kind::Decode) << c.body;
    }
  }
  // db_find asks only for an array and leaves its elements alone: "[2]" passes, while "{}" and
  // "null" must not pass for an empty result.
  const Case finds[] = {{"[2]", true}, {R"([{"name":7,"x":1},{"_id":5},[2]])", true}, {"{}", false}, {"null", false}};
  for (const auto& c : finds) {
    server.answer("POST", "/api/db/users", ScriptedReply{200, c.body});
    auto found = run(client.db_find("users", Json::object(), Json::object()));
    EXPECT_EQ(found.ok(), c.ok) << c.body;
  }
  // Only a string id is handed back. A number, a missing member or a reply that is no object gives
  // "", and the insert still counts as done.
  const std::pair<const char*, const char*> ids[] = {{R"({"id":"x1"})", "x1"}, {R"({"id":42})", ""}, {"{}", ""}, {"[1]", ""}};
  for (const auto& [body, id] : ids) {
    server.answer("PUT", "/api/db/users", ScriptedReply{200, body});
    auto inserted = run(client.db_insert_one("users", Json::object()));
    ASSERT_TRUE(inserted.ok()) << body;
    EXPECT_EQ(*inserted, id) << body;
  }
}

}  // namespace
}  // namespace brisendal::platform_client
