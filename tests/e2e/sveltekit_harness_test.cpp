// The SvelteKit demo, built by the test adapter, answered through the runtime by js_harness: each
// request runs in a fresh worker the bundle's handleRequest around the framework's server, from
// the bundle or from a startup snapshot of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "e2e_support.hpp"
#include "fixture_skip.hpp"
#include "site/manifest_loader.hpp"

namespace {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
  std::string one(const std::string& name) const {
    auto values = all(name);
    return values.empty() ? std::string() : values.front();
  }
};

const std::string k_origin = "http://localhost:3000";
const std::filesystem::path k_demo = SVELTEKIT_DEMO_DIR;
// Without the built demo (no npm, or no registry and nothing cached) every test here is skipped.
const auto* const k_skip_without_demo =
    ::testing::AddGlobalTestEnvironment(new e2e::SkipWithoutFixture(k_demo));

enum class Source { Bundle, Snapshot };

const char* name_of(Source source) { return source == Source::Bundle ? "Bundle" : "Snapshot"; }
void PrintTo(Source source, std::ostream* os) { *os << name_of(source); }

// The demo's startup snapshot, written once per test run into a private directory.
const std::string& snapshot_path() {
  static e2e::TempDir dir("sveltekit-snapshot-");
  static const std::string path = [] {
    const auto out = (dir.path() / "server.bin").string();
    const auto run = e2e::run_process(JS_HARNESS_PATH, {"--write-snapshot", (k_demo / "server.js").string(), out});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return out;
  }();
  return path;
}

// One request through js_harness; `env` adds NAME=VALUE pairs to the application's environment.
Answer ask(const common::Json& request, const std::vector<std::string>& env = {},
           Source source = Source::Bundle) {
  e2e::TempDir dir("sveltekit-harness-");
  const auto request_path = dir.path() / "request.json";
  e2e::write_file(request_path, request.dump());
  std::vector<std::string> args{"--request", request_path.string()};
  if (source == Source::Bundle) {
    args.insert(args.end(), {"--bundle", (k_demo / "server.js").string()});
  } else {
    args.insert(args.end(), {"--snapshot", snapshot_path()});
  }
  for (const auto& pair : env) {
    args.push_back("--env");
    args.push_back(pair);
  }
  const auto run = e2e::run_process(JS_HARNESS_PATH, args);
  Answer answer;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Console lines of the application come first; the head is the first line that is one JSON
  // object with a status, the body is everything after it.
  std::size_t at = 0;
  while (at < run.out.size()) {
    const auto end = run.out.find('\n', at);
    const auto line = run.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("{\"status\":", 0) == 0) {
      const auto head = common::Json::parse(line);
      answer.status = head.at("status").get<int>();
      for (const auto& pair : head.at("headers")) {
        answer.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
      answer.body = end == std::string::npos ? std::string() : run.out.substr(end + 1);
      return answer;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ADD_FAILURE() << "no response head in the output:\n" << run.out << "\n" << run.err;
  return answer;
}

common::Json get(const std::string& path, const std::string& cookie = "") {
  common::Json headers = {{"host", "localhost:3000"}, {"accept", "text/html"}};
  if (!cookie.empty()) headers["cookie"] = cookie;
  return {{"method", "GET"}, {"url", k_origin + path}, {"headers", headers}};
}

// A finished game whose answer is the first word of the list: only the server load reveals it.
const std::string k_finished_game =
    "sverdle=0-aaaaa bbbbb ccccc ddddd eeeee fffff-_____ _____ _____ _____ _____ _____";

class SvelteKitSources : public ::testing::TestWithParam<Source> {};

INSTANTIATE_TEST_SUITE_P(BundleAndSnapshot, SvelteKitSources,
                         ::testing::Values(Source::Bundle, Source::Snapshot),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST_P(SvelteKitSources, PagesRenderThroughTheFrameworkServer) {
  struct Case {
    std::string path;
    std::string cookie;
    int status;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"/", "", 200, "<title>Home</title>"},
      {"/about", "", 200, "<title>About</title>"},
      {"/sverdle", k_finished_game, 200, "the answer was \"aback\""},
      {"/no-such-page", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = ask(get(c.path, c.cookie), {}, GetParam());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.one("content-type"), "text/html");
    EXPECT_NE(answer.body.find(c.needle), std::string::npos) << answer.body.substr(0, 400);
    EXPECT_EQ(std::to_string(answer.body.size()), answer.one("content-length"));
  }
}

// A press of one key of the game's keyboard: the url-encoded form post of the "update" action.
common::Json key_press(const std::string& base, const std::string& origin, const std::string& key) {
  const auto host = base.substr(base.find("://") + 3);
  return {{"method", "POST"},
          {"url", base + "/sverdle?/update"},
          {"headers",
           {{"host", host},
            {"origin", origin},
            {"accept", "text/html"},
            {"content-type", "application/x-www-form-urlencoded"}}},
          {"body", "key=" + key}};
}

TEST(SvelteKitHarness, FormActionSetsTheGameCookie) {
  const auto answer = ask(key_press(k_origin, k_origin, "q"));
  EXPECT_EQ(answer.status, 200);
  const auto cookies = answer.all("set-cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].rfind("sverdle=", 0), 0u) << cookies[0];
  EXPECT_NE(cookies[0].find("-q%20%20%20%20%20-"), std::string::npos) << cookies[0];
  EXPECT_NE(cookies[0].find("Path=/"), std::string::npos) << cookies[0];
  EXPECT_NE(cookies[0].find("HttpOnly"), std::string::npos) << cookies[0];
}

// The browser's enhanced form posts multipart form data; the guess is the answer of game 0.
TEST_P(SvelteKitSources, EnhancedFormActionReadsAMultipartBody) {
  const std::string boundary = "----e2eBoundary7";
  std::string body;
  for (char letter : std::string("aback")) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"guess\"\r\n\r\n" + letter + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  common::Json raw = common::Json::array();
  for (unsigned char c : body) raw.push_back(c);
  common::Json request = {{"method", "POST"},
                          {"url", k_origin + "/sverdle?/enter"},
                          {"headers",
                           {{"host", "localhost:3000"},
                            {"origin", k_origin},
                            {"accept", "application/json"},
                            {"x-sveltekit-action", "true"},
                            {"cookie", "sverdle=0-     -"},
                            {"content-type", "multipart/form-data; boundary=" + boundary}}},
                          {"raw_body", raw}};
  const auto answer = ask(request, {}, GetParam());
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"type\":\"success\""), std::string::npos) << answer.body;
  ASSERT_EQ(answer.all("set-cookie").size(), 1u);
  EXPECT_NE(answer.one("set-cookie").find("-aback%20%20%20%20%20-xxxxx;"), std::string::npos)
      << answer.one("set-cookie");
}

// A form post is accepted only from the application's own origin; with ORIGIN set, the request
// URL carries that origin whatever address the request came in on.
TEST(SvelteKitHarness, OriginDecidesWhichFormPostsAreSameSite) {
  const std::string public_origin = "https://demo.example";
  const auto request = key_press("http://127.0.0.1:3000", public_origin, "z");
  const auto refused = ask(request);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.all("set-cookie").empty());

  const auto accepted = ask(request, {"ORIGIN=" + public_origin});
  EXPECT_EQ(accepted.status, 200);
  ASSERT_EQ(accepted.all("set-cookie").size(), 1u);
  EXPECT_NE(accepted.one("set-cookie").find("-z%20%20%20%20%20-"), std::string::npos);
  EXPECT_NE(accepted.one("set-cookie").find("Secure"), std::string::npos) << accepted.one("set-cookie");
}

// What the adapter wrote is a build directory the preview can serve: every listed page and asset
// is a file under the static-files location, every file there is listed, "/" has its index page
// and the framework's hashed files sit under "/_app/immutable/".
TEST(SvelteKitBuild, BuildDirectoryListsWhatItHolds) {
  std::ifstream in(k_demo / "manifest.json");
  ASSERT_TRUE(in) << "no manifest.json in " << k_demo;
  const auto manifest = common::Json::parse(in);
  EXPECT_EQ(manifest.at("version"), 2);
  EXPECT_EQ(manifest.at("runtime"), "brisendal");
  EXPECT_TRUE(std::filesystem::is_regular_file(k_demo / manifest.at("entrypoint").get<std::string>()));
  const auto root = k_demo / manifest.at("static").get<std::string>();

  std::set<std::string> listed;
  for (const char* list : {"prerendered", "assets"}) {
    for (const auto& entry : manifest.at("routing").at(list)) {
      const auto path = entry.get<std::string>();
      ASSERT_EQ(path.rfind('/', 0), 0u) << path;
      EXPECT_TRUE(std::filesystem::is_regular_file(root / path.substr(1))) << list << ": " << path;
      EXPECT_TRUE(listed.insert(path).second) << "listed twice: " << path;
    }
  }
  std::size_t files = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    ++files;
    const auto path = "/" + std::filesystem::relative(item.path(), root).generic_string();
    EXPECT_TRUE(listed.count(path)) << "not listed: " << path;
  }
  EXPECT_EQ(files, listed.size());
  EXPECT_TRUE(listed.count("/index.html"));
  EXPECT_TRUE(listed.count("/about.html"));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const std::string& p) { return p.rfind("/_app/immutable/", 0) == 0; }));
}

// The manifest loads through the server's loader and routes the demo's paths: pages to their
// prerendered files, hashed files as assets, everything else to the application.
TEST(SvelteKitBuild, ManifestRoutesTheDemo) {
  using site::manifest::RouteDecision;
  site::manifest::ManifestLoader loader;
  const auto loaded = loader.load_from_bytes(e2e::read_file(k_demo / "manifest.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const auto& manifest = **loaded;
  const auto asset = [&] {
    for (const auto& path : manifest.routing.assets) {
      if (path.rfind("/_app/immutable/", 0) == 0) return path;
    }
    return std::string();
  }();
  ASSERT_FALSE(asset.empty());
  const std::vector<std::pair<std::string, RouteDecision>> cases = {
      {"/", RouteDecision::prerendered("/index.html")},
      {"/about", RouteDecision::prerendered("/about.html")},
      {"/sverdle/how-to-play", RouteDecision::prerendered("/sverdle/how-to-play.html")},
      {asset, RouteDecision::static_asset(asset)},
      {"/favicon.svg", RouteDecision::static_asset("/favicon.svg")},
      {"/sverdle", RouteDecision::dynamic()},
      {"/sverdle/__data.json", RouteDecision::dynamic()},
      {"/no-such-page", RouteDecision::dynamic()},
  };
  for (const auto& [path, decision] : cases) {
    EXPECT_TRUE(manifest.route_decision(path) == decision) << path;
  }
}

}  // namespace
