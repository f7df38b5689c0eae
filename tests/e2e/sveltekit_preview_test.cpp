// The SvelteKit demo served by `brisendal preview` over HTTP: the prerendered home page, an
// immutable asset with its cache headers, a server-rendered page with a server load, a form action
// that sets a cookie and a 404; SIGTERM then ends the server with status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "e2e_support.hpp"
#include "fixture_skip.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path k_demo = SVELTEKIT_DEMO_DIR;
// Without the built demo (no npm, or no registry and nothing cached) every test here is skipped.
const auto* const k_skip_without_demo =
    ::testing::AddGlobalTestEnvironment(new e2e::SkipWithoutFixture(k_demo));

// The first hashed file of the framework under "/_app/immutable/" that the manifest lists.
std::string immutable_asset() {
  const auto manifest = common::Json::parse(e2e::read_file(k_demo / "manifest.json"));
  for (const auto& entry : manifest.at("routing").at("assets")) {
    const auto path = entry.get<std::string>();
    if (path.rfind("/_app/immutable/", 0) == 0 && path.size() > 3 && path.substr(path.size() - 3) == ".js") return path;
  }
  return {};
}

TEST(SvelteKitPreview, ServesTheDemoOverHttp) {
  e2e::PreviewServer server(BRISENDAL_PATH, k_demo);
  ASSERT_TRUE(server.ready()) << server.output();

  // The prerendered home page comes from the build directory, revalidated on every visit.
  const auto home = e2e::http_request("GET", server.base() + "/");
  EXPECT_EQ(home.status, 200) << home.error;
  EXPECT_EQ(home.one("content-type"), "text/html");
  EXPECT_EQ(home.one("cache-control"), "public, max-age=0, must-revalidate");
  EXPECT_FALSE(home.one("etag").empty());
  EXPECT_EQ(home.body, e2e::read_file(k_demo / "static" / "index.html"));

  // A hashed asset is cached for a year, whole and byte for byte.
  const auto asset_path = immutable_asset();
  ASSERT_FALSE(asset_path.empty());
  const auto asset = e2e::http_request("GET", server.base() + asset_path);
  EXPECT_EQ(asset.status, 200) << asset_path;
  EXPECT_EQ(asset.one("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(asset.body, e2e::read_file(k_demo / "static" / asset_path.substr(1)));
  EXPECT_EQ(asset.one("content-length"), std::to_string(asset.body.size()));

  // The game page runs its server load in an isolate: a finished game shows its answer.
  const auto game = e2e::http_request(
      "GET", server.base() + "/sverdle",
      {{"cookie", "sverdle=0-aaaaa bbbbb ccccc ddddd eeeee fffff-_____ _____ _____ _____ _____ _____"}});
  EXPECT_EQ(game.status, 200) << game.error;
  EXPECT_NE(game.body.find("the answer was \"aback\""), std::string::npos) << game.body.substr(0, 400);

  // A form action posted from the application's own origin sets the game cookie.
  const auto action = e2e::http_request(
      "POST", server.base() + "/sverdle?/update",
      {{"origin", server.origin()}, {"content-type", "application/x-www-form-urlencoded"}, {"accept", "text/html"}},
      "key=q");
  EXPECT_EQ(action.status, 200) << action.body.substr(0, 400);
  ASSERT_EQ(action.all("set-cookie").size(), 1u) << server.output();
  EXPECT_EQ(action.one("set-cookie").rfind("sverdle=", 0), 0u) << action.one("set-cookie");
  EXPECT_NE(action.one("set-cookie").find("-q%20%20%20%20%20-"), std::string::npos) << action.one("set-cookie");

  // A path nothing claims runs the application, which answers 404 with its error page.
  const auto missing = e2e::http_request("GET", server.base() + "/no-such-page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Not Found"), std::string::npos);

  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
