// The example application (examples/hello) served by `brisendal preview` over HTTP: its prerendered
// page, its assets with their cache headers, the streamed route whole, the key-value counter across
// requests, /health and 404s, paths that try to reach files outside what the manifest lists, and
// SIGTERM ending the server with status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path k_example = EXAMPLE_BUILD_DIR;
const std::string k_css = "/_app/immutable/assets/hello.19ba5a81.css";

// A private copy of the example's build directory served by the preview: the storage directory the
// preview creates beside the build stays out of the source tree, and the counter starts at zero.
class ExamplePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::copy_tree(k_example, build_dir());
    server_ = std::make_unique<e2e::PreviewServer>(BRISENDAL_PATH, build_dir());
    ASSERT_TRUE(server_->ready()) << server_->output();
  }

  fs::path build_dir() const { return dir_.path() / ".brisendal"; }
  std::string url(const std::string& path) const { return server_->base() + path; }

  e2e::TempDir dir_{"example-build-"};
  std::unique_ptr<e2e::PreviewServer> server_;
};

TEST_F(ExamplePreview, FilesComeFromTheBuildDirectoryWithTheirCacheRules) {
  struct Case {
    std::string path;
    std::string file;  // below "static"
    std::string content_type;
    std::string cache_control;
  };
  const std::vector<Case> cases = {
      {"/", "index.html", "text/html", "public, max-age=0, must-revalidate"},
      {"/index.html", "index.html", "text/html", "public, max-age=0, must-revalidate"},
      {"/index", "index.html", "text/html", "public, max-age=0, must-revalidate"},
      {k_css, k_css.substr(1), "text/css", "public, max-age=31536000, immutable"},
      {"/favicon.svg", "favicon.svg", "image/svg+xml", "public, max-age=3600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = e2e::http_request("GET", url(c.path));
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.one("content-type"), c.content_type);
    EXPECT_EQ(answer.one("cache-control"), c.cache_control);
    EXPECT_FALSE(answer.one("etag").empty());
    EXPECT_EQ(answer.body, e2e::read_file(k_example / "static" / c.file));
    EXPECT_EQ(answer.one("content-length"), std::to_string(answer.body.size()));
  }
}

TEST_F(ExamplePreview, StreamedRouteArrivesWhole) {
  const auto answer = e2e::http_request("GET", url("/stream"));
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.one("content-type"), "text/plain; charset=utf-8");
  // Sent as it is written, so no length is known up front.
  EXPECT_EQ(answer.one("transfer-encoding"), "chunked");
  EXPECT_TRUE(answer.one("content-length").empty());
  EXPECT_EQ(answer.body, "chunk 1 of 5\nchunk 2 of 5\nchunk 3 of 5\nchunk 4 of 5\nchunk 5 of 5\n");
}

TEST_F(ExamplePreview, VisitCounterKeepsCountingInTheKeyValueStore) {
  const auto first = e2e::http_request("GET", url("/visits"));
  const auto second = e2e::http_request("GET", url("/visits"));
  EXPECT_EQ(first.status, 200) << first.body << server_->output();
  EXPECT_EQ(first.one("content-type"), "application/json");
  EXPECT_EQ(first.body, "{\"visits\":1}");
  EXPECT_EQ(second.body, "{\"visits\":2}");
}

TEST_F(ExamplePreview, HealthAndNotFound) {
  const auto health = e2e::http_request("GET", url("/health"));
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.body, "OK");
  const auto missing = e2e::http_request("GET", url("/no-such-page"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not Found\n");
  EXPECT_EQ(e2e::http_request("POST", url("/visits"), {}, "x").status, 405);
}

// Only what the manifest lists is read from the build directory, under the exact listed name:
// dot segments, encoded dots, other letter cases, the build directory's own files and the static
// folder's name all reach the application, which knows none of them.
TEST_F(ExamplePreview, OddPathsReachNoOtherFile) {
  const std::vector<std::string> paths = {
      "/manifest.json",
      "/server.js",
      "/static/index.html",
      "/.brisendal/manifest.json",
      "/../manifest.json",
      "/../../../../etc/passwd",
      "/%2e%2e/manifest.json",
      "/%2E%2E/%2E%2E/server.js",
      "/..%2fserver.js",
      "/%2fmanifest.json",
      "//manifest.json",
      "/./favicon.svg",
      "/_app/immutable/../../../server.js",
      k_css + "/../../../../../server.js",
      "/_app/immutable/assets/..%2f..%2f..%2f..%2fserver.js",
      "/INDEX.HTML",
      "/Favicon.svg",
      "/favicon.svg/",
      "/favicon.svg%00",
      "/favicon.svg.",
      "/index.html/",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto answer = e2e::http_request("GET", url(path));
    EXPECT_EQ(answer.status, 404) << answer.error;
    EXPECT_EQ(answer.body, "Not Found\n");
  }
}

TEST_F(ExamplePreview, StopsOnSigtermWithStatusZero) { EXPECT_EQ(server_->stop(), 0) << server_->output(); }

}  // namespace
