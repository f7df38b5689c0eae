// The platform commands through the real binary: the browsers answered through a pipe and, in a
// few sessions, on a pseudo-terminal, against the real development platform server and against a
// scripted one for the replies the real one never gives; `platform status` on its fixed port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/testing/scripted_server.hpp"
#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "dev_server/tests/dev_server_fixture.hpp"
#include "e2e_support.hpp"
#include "pty_process.hpp"

namespace {

using common::Json;
using common::http::testing::ScriptedReply;
using common::http::testing::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::Not;

const e2e::EnvChanges kEnv = {{"LANG", "C.UTF-8"}, {"NO_COLOR", std::nullopt}, {"TERM", "xterm"}};
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 50; ++i) r += "━";
  return r;
}();
const std::string kNotRunning = "Dev server is not running. Start it with: brisendal dev";

// `brisendal -q`-less run with `input` as the answers; the banner is cut from standard output.
e2e::ProcessResult brisendal(const std::vector<std::string>& args, const std::string& input = {}) {
  e2e::RunOptions options;
  options.env = kEnv;
  options.input = input;
  auto run = e2e::run_process_with(BRISENDAL_PATH, args, options);
  // The banner ends with its second rule and an empty line.
  const std::string rule_end = "━\n\n";
  if (const auto at = run.out.find(rule_end); at != std::string::npos) run.out.erase(0, at + rule_end.size());
  return run;
}

class PlatformBrowser : public ::testing::Test {
 protected:
  PlatformBrowser() : server_(dir_.path()), url_("http://localhost:" + std::to_string(server_.port())) {}

  // The stored value of a key of the browsers' tenant, or null when absent.
  Json stored(const std::string& ns, const std::string& key_path) {
    auto answer = e2e::http_request("GET", url_ + "/api/kv/" + ns + "/" + key_path, {{"X-Tenant-Id", "dev-tenant"}});
    if (answer.status != 200) return Json();
    return Json::parse(answer.body);
  }
  void put(const std::string& ns, const std::string& key_path, const std::string& json) {
    auto answer = e2e::http_request("PUT", url_ + "/api/kv/" + ns + "/" + key_path,
                                    {{"X-Tenant-Id", "dev-tenant"}, {"Content-Type", "application/json"}}, json);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  common::testing::TempDir dir_;
  dev_server::testing::RunningDevServer server_;
  std::string url_;
};

TEST_F(PlatformBrowser, AddsTheFirstKeyWithTypedValues) {
  struct Case {
    const char* ns;
    const char* answer;  // at "Value (JSON)"
    Json value;
  };
  const Case cases[] = {
      {"t0", "", Json("hello world")},  // the default
      {"t1", "hello", Json("hello")},
      {"t2", "42", Json(42)},
      {"t3", "\"42\"", Json("42")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    // Add a key, then leave the list by "← Back" (item 2).
    auto run = brisendal({"platform", "kv", "-n", c.ns, "--url", url_}, std::string("y\nk\n") + c.answer + "\n2\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string("\n🔑  KV Browser - Namespace: ") + c.ns + "\n" + kRule +
                           "\n\nNo keys found in this namespace\n✅  Added key: k\n");
    EXPECT_EQ(stored(c.ns, "k"), c.value);
  }
}

TEST_F(PlatformBrowser, NamespacePromptDefaultsToDemo) {
  auto run = brisendal({"platform", "kv", "--url", url_}, "\nn\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("KV Browser - Namespace: demo\n"));
  EXPECT_THAT(run.err, HasSubstr("Namespace (demo)"));
  EXPECT_THAT(run.err, HasSubstr("Add a new key? (y/n)"));
}

TEST_F(PlatformBrowser, ViewEditAndDeleteExactlyTheChosenKey) {
  put("demo", "a", R"({"a":[1,2]})");
  put("demo", "a%23b", R"("abc")");
  // Keys are listed in order: "a", "a#b", then "← Back".
  // View "a" (Enter to go on); edit "a#b" accepting the offered value; delete "a#b"; back.
  auto run = brisendal({"platform", "kv", "-n", "demo", "--url", url_}, "1\n1\n\n2\n2\n\n2\n3\ny\n2\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\nValue:\n{\n  \"a\": [\n    1,\n    2\n  ]\n}\n\nPress Enter to continue...\n"));
  // The edit offers the JSON text of the string, quotes included, and stores the same string.
  EXPECT_THAT(run.err, HasSubstr("New value (JSON) [\"abc\"]:"));
  EXPECT_THAT(run.out, HasSubstr("✅  Updated\n"));
  EXPECT_THAT(run.err, HasSubstr("Delete key 'a#b'? [y/n]"));
  EXPECT_THAT(run.out, HasSubstr("✅  Deleted\n"));
  EXPECT_EQ(stored("demo", "a%23b"), Json());
  EXPECT_EQ(stored("demo", "a"), Json::parse(R"({"a":[1,2]})"));
}

TEST_F(PlatformBrowser, DocumentsInAnEmptyCollection) {
  // The collection prompt defaults to "users"; the sample document is offered and added.
  auto run = brisendal({"platform", "db", "--url", url_}, "\ny\n\n4\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Database Browser - Collection: users\n"));
  EXPECT_THAT(run.out, HasSubstr("No documents found in this collection\n"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("Added document with ID: [-_0-9a-zA-Z]{21}\n"));
  EXPECT_THAT(run.out, HasSubstr("Found 1 document(s):\n  1: \"John Doe\"\n"));
  EXPECT_THAT(run.err, HasSubstr(R"(Document (JSON) [{"name": "John Doe", "email": "john@example.com"}]:)"));

  auto declined = brisendal({"platform", "db", "-c", "empty", "--url", url_}, "n\n");
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_THAT(declined.out, HasSubstr("No documents found in this collection\n"));
}

TEST(PlatformScripted, DocumentListingActions) {
  ScriptedServer server;
  server.answer("GET", "/health", ScriptedReply{200, "{}"});
  server.answer("POST", "/api/db/things", ScriptedReply{200, R"([{"name":7,"x":1},{"_id":5},[2]])"});
  server.answer("PUT", "/api/db/things", ScriptedReply{200, R"({"id":"new-1"})"});
  server.answer("DELETE", "/api/db/things/delete", ScriptedReply{200, R"({"deleted":1})"});
  const std::string input =
      "1\n0\n4\n3\n\n"   // view: 0 and 4 refused, 3 shown
      "3\n2\ny\n"        // delete document 2 (by its _id)
      "3\n1\ny\n"        // delete document 1 (no _id: the whole document)
      "3\n3\nn\n"        // asked, not deleted
      "2\nhello\n"       // add a text that is not JSON
      "2\n[1,2]\n"       // add an array
      "4\n";             // back
  auto run = brisendal({"platform", "db", "-c", "things", "--url", server.base_url()}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\nFound 3 document(s):\n  1: 7\n  2: ID=5\n  3: [2]\n"));
  EXPECT_THAT(run.err, HasSubstr("Please enter a number between 1 and 3"));
  EXPECT_THAT(run.out, HasSubstr("\nDocument:\n[\n  2\n]\n\nPress Enter to continue...\n"));
  EXPECT_THAT(run.out, HasSubstr("✅  Added document with ID: new-1\n"));

  std::vector<std::string> writes;
  for (const auto& request : server.requests()) {
    if (request.method == "PUT" || request.method == "DELETE") writes.push_back(request.method + " " + request.body);
    if (request.method == "POST") EXPECT_EQ(request.body, R"({"filter":{},"options":{"limit":20}})");
  }
  EXPECT_THAT(writes, ::testing::ElementsAre(R"(DELETE {"_id":5})", R"(DELETE {"name":7,"x":1})",
                                             R"(PUT {"value":"hello"})", "PUT [1,2]"));
}

TEST(PlatformScripted, ViewOfAKeyDeletedMeanwhileSaysNothing) {
  ScriptedServer server;
  server.answer("GET", "/health", ScriptedReply{204, ""});
  server.answer("POST", "/api/kv/demo",
                ScriptedReply{200, R"({"success":true,"result":[{"name":"gone"}],"result_info":{"count":1}})"});
  server.answer("GET", "/api/kv/demo/gone", ScriptedReply{404, "", ""});
  auto run = brisendal({"platform", "kv", "-n", "demo", "--url", server.base_url()}, "1\n1\n2\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Value:")));
  EXPECT_THAT(run.out, ::testing::EndsWith("━\n"));
}

// Every refused action of both browsers is shown with the server's reason and the browser lists
// again; only a listing that fails, or a request that gets no reply, ends it.
TEST(PlatformScripted, RefusedActionsAreShownAndTheBrowserGoesOn) {
  ScriptedServer server;
  server.answer("GET", "/health", ScriptedReply{200, "{}"});
  server.answer("POST", "/api/kv/demo", ScriptedReply{200, R"({"success":true,"result":[],"result_info":{"count":0}})"});
  server.answer("PUT", "/api/kv/demo/k", ScriptedReply{500, R"({"error":"Database error: disk full"})"});
  // Add refused, then the empty namespace is offered again; no ends it.
  auto add = brisendal({"platform", "kv", "-n", "demo", "--url", server.base_url()}, "y\nk\n\nn\n");
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_THAT(add.out, Not(HasSubstr("Added")));
  EXPECT_THAT(add.out, HasSubstr("Failed to add key 'k': platform server answered 500: Database error: disk full\n"
                                 "\nNo keys found in this namespace\n"));

  // View, edit and delete of a key, each refused; a refused read is never offered as the value.
  server.answer("POST", "/api/kv/demo",
                ScriptedReply{200, R"({"success":true,"result":[{"name":"k"}],"result_info":{"count":1}})"});
  server.answer("GET", "/api/kv/demo/k", ScriptedReply{500, R"({"error":"Database error: locked"})"});
  server.answer("DELETE", "/api/kv/demo/k", ScriptedReply{500, R"({"error":"Database error: busy"})"});
  auto key = brisendal({"platform", "kv", "-n", "demo", "--url", server.base_url()}, "1\n1\n1\n2\n1\n3\ny\n2\n");
  EXPECT_EQ(key.exit_code, 0) << key.err;
  EXPECT_THAT(key.err, Not(HasSubstr("New value")));
  EXPECT_THAT(key.out, HasSubstr("Failed to read key 'k': platform server answered 500: Database error: locked\n"
                                 "Failed to read key 'k': platform server answered 500: Database error: locked\n"
                                 "Failed to delete key 'k': platform server answered 500: Database error: busy\n"));

  server.answer("POST", "/api/db/things", ScriptedReply{200, R"([{"_id":5}])"});
  server.answer("PUT", "/api/db/things", ScriptedReply{500, R"({"error":"Invalid document: must be an object"})"});
  server.answer("DELETE", "/api/db/things/delete", ScriptedReply{503, ""});
  auto db = brisendal({"platform", "db", "-c", "things", "--url", server.base_url()}, "2\n42\n3\n1\ny\n4\n");
  EXPECT_EQ(db.exit_code, 0) << db.err;
  EXPECT_THAT(db.out, HasSubstr("Failed to add document: platform server answered 500: Invalid document: must be an object\n"));
  EXPECT_THAT(db.out, HasSubstr("Failed to delete document: platform server answered 503\n"));
  EXPECT_THAT(db.out, Not(HasSubstr("Deleted")));

  // A listing refused ends the browser with the error.
  server.answer("POST", "/api/db/things", ScriptedReply{500, R"({"error":"Database error: locked"})"});
  auto listing = brisendal({"platform", "db", "-c", "things", "--url", server.base_url()});
  EXPECT_EQ(listing.exit_code, 1);
  EXPECT_THAT(listing.err, HasSubstr("Error: Failed to list documents"));
}

TEST(PlatformScripted, QuietSendsNothingAndEndedInputIsAnError) {
  ScriptedServer server;
  server.answer("GET", "/health", ScriptedReply{200, "{}"});
  for (const char* command : {"kv", "db"}) {
    auto run = brisendal({"platform", command, "-q", "--url", server.base_url()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(server.requests().empty());

  // Server down: only the sentence, success, nothing asked.
  auto down = brisendal({"platform", "kv", "--url", "http://127.0.0.1:" + std::to_string(e2e::free_loopback_port())});
  EXPECT_EQ(down.exit_code, 0);
  EXPECT_EQ(down.out, kNotRunning + "\n");
  EXPECT_EQ(down.err, "");
  // Health answered but not 2xx: the same.
  server.answer("GET", "/health", ScriptedReply{500, "{}"});
  auto unhealthy = brisendal({"platform", "db", "--url", server.base_url()});
  EXPECT_EQ(unhealthy.out, kNotRunning + "\n");

  server.answer("GET", "/health", ScriptedReply{200, "{}"});
  auto ended = brisendal({"platform", "db", "--url", server.base_url()});
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_THAT(ended.err, HasSubstr("Error: Failed to read an answer\n\nCaused by:\n    input ended before an answer\n"));
}

TEST_F(PlatformBrowser, TerminalSession) {
  e2e::PtyProcess session(BRISENDAL_PATH, {"platform", "kv", "--url", url_}, kEnv);
  ASSERT_TRUE(session.expect("Namespace")) << session.output();
  session.send("\r");
  ASSERT_TRUE(session.expect("Add a new key?")) << session.output();
  session.send("y\r");
  ASSERT_TRUE(session.expect("Key name")) << session.output();
  session.send("k1\r");
  ASSERT_TRUE(session.expect("Value (JSON)")) << session.output();
  session.send("\r");
  ASSERT_TRUE(session.expect("Added key: ")) << session.output();
  ASSERT_TRUE(session.expect("Select a key")) << session.output();
  session.send("\r\x1b[B\r");  // Enter alone chooses nothing; down marks "k1"
  ASSERT_TRUE(session.expect("Key: k1")) << session.output();
  session.send("\x1b[B\r");  // View
  ASSERT_TRUE(session.expect("Press Enter to continue...")) << session.output();
  session.send("\r");
  ASSERT_TRUE(session.expect("Select a key")) << session.output();
  session.send("\x1b[A\r");  // up from nothing: "← Back"
  EXPECT_EQ(session.wait(), 0) << session.output();
  EXPECT_THAT(session.output(), HasSubstr("\"hello world\""));
  EXPECT_EQ(stored("demo", "k1"), Json("hello world"));
}

// On a terminal, with the real server: a document it refuses (42 is no object) is reported and
// the browser offers its actions again.
TEST_F(PlatformBrowser, RefusedDocumentOnATerminal) {
  const auto seeded = e2e::http_request("PUT", url_ + "/api/db/things", {{"X-Tenant-Id", "dev-tenant"}, {"Content-Type", "application/json"}},
                                        R"({"name":"Ada"})");
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  e2e::PtyProcess session(BRISENDAL_PATH, {"platform", "db", "-c", "things", "--url", url_}, kEnv);
  ASSERT_TRUE(session.expect("Select action")) << session.output();
  session.send("\x1b[B\x1b[B\r");  // "Add Document"
  ASSERT_TRUE(session.expect("Document (JSON)")) << session.output();
  session.send("42\r");
  ASSERT_TRUE(session.expect("Failed to add document: platform server answered 500: ")) << session.output();
  ASSERT_TRUE(session.expect("Found 1 document(s):")) << session.output();
  ASSERT_TRUE(session.expect("Select action")) << session.output();
  session.send("\x1b[A\r");  // up from nothing: "← Back"
  EXPECT_EQ(session.wait(), 0) << session.output();
  EXPECT_THAT(session.output(), Not(HasSubstr("Error:")));
}

TEST(PlatformTerminal, ServerDownShowsOnlyTheRedSentence) {
  const std::string url = "http://127.0.0.1:" + std::to_string(e2e::free_loopback_port());
  e2e::PtyProcess session(BRISENDAL_PATH, {"platform", "db", "--url", url}, kEnv);
  EXPECT_EQ(session.wait(), 0) << session.output();
  EXPECT_THAT(session.output(), HasSubstr("\x1b[31m" + kNotRunning + "\x1b[0m\r\n"));
  EXPECT_THAT(session.output(), Not(HasSubstr("?")));
}

// `platform status` asks the fixed port 3001 (the tests holding it run one at a time).
class PlatformStatus : public ::testing::Test {
 protected:
  static std::string table(bool running) {
    const std::string top = "┌─────────────────┬─────────────┬──────────────────────────┐\n"
                            "│ Service         │ Status      │ Endpoint                 │\n"
                            "├─────────────────┼─────────────┼──────────────────────────┤\n";
    const std::string bottom = "└─────────────────┴─────────────┴──────────────────────────┘\n";
    if (running) {
      return top + "│ Dev Server      │ ● Online    │ http://localhost:3001    │\n"
                   "│ KV Store        │ ✓ Available │ /api/kv                  │\n"
                   "│ Database        │ ✓ Available │ /api/db                  │\n" + bottom;
    }
    return top + "│ Dev Server      │ ● Offline   │ http://localhost:3001    │\n"
                 "│ KV Store        │ ✗ Unavailable │ /api/kv                  │\n"
                 "│ Database        │ ✗ Unavailable │ /api/db                  │\n" + bottom + "\n" + kNotRunning + "\n";
  }
  static bool port_3001_answers() { return e2e::http_request("GET", "http://127.0.0.1:3001/health").status != 0; }
};

TEST_F(PlatformStatus, BothStates) {
  if (port_3001_answers()) GTEST_SKIP() << "something else serves port 3001";
  const std::string heading = "🗄️   Platform Service Status\n\n";
  auto offline = brisendal({"platform", "status"});
  EXPECT_EQ(offline.exit_code, 0);
  EXPECT_EQ(offline.out, heading + table(false));

  common::testing::TempDir dir;
  common::async::MultiThreadScheduler sched(2);
  dev_server::StartOptions options;
  options.port = 3001;
  options.project_dir = dir.path();
  auto opened = common::async::block_on(sched.executor(), dev_server::DevServer::open(sched.executor(), options));
  if (!opened) GTEST_SKIP() << "port 3001 taken meanwhile: " << opened.error().debug();
  opened->start();
  auto online = brisendal({"platform", "status"});
  common::async::block_on(sched.executor(), opened->shutdown());
  EXPECT_EQ(online.exit_code, 0);
  EXPECT_EQ(online.out, heading + table(true));

  auto quiet = brisendal({"platform", "status", "-q"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
