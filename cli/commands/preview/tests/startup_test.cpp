// The start-up checks through run(): missing build directory, bundle, snapshot and manifest with
// their exact messages, in the order they are tested; unreadable and invalid manifests; snapshot
// path resolution. Standard output is not a terminal here, so no styling is written.
// Through the real binary: tests/e2e/preview_test.cpp.
#include "cli/commands/preview/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/commands/preview/console.hpp"
#include "cli/commands/preview/preview.hpp"
#include "common/async/scheduler.hpp"
#include "common/testing/temp_dir.hpp"

namespace brisendal::commands::preview {
namespace {

namespace fs = std::filesystem;

// Prepares incomplete or damaged build directories, calls run() and compares the error it returns.
// Each test case rebuilds the directory from nothing, so rows do not affect one another. Every
// case given to run() has to fail a check: once all checks pass, run() goes on to serve until a
// signal arrives, and the test would wait for it without end. A missing piece gives a styled
// message with no cause, while an unreadable or invalid manifest gives a plain message with a
// cause beneath it. The snapshot path rule is tested directly, without run().
const std::string k_build_missing_tail =
    " Build directory not found: {dir}\n  Hint:\nRun 'brisendal build' first to create a production build.";
const std::string k_snapshot_missing_tail =
    " Snapshot file not found: {dir}\n  Hint:\nRun 'brisendal build --snapshot' to create a V8 snapshot.";
const std::string k_bundle_missing =
    " Missing server.js bundle in build directory\n  Error:\nThe build appears to be incomplete.\n"
    "Run 'brisendal build' again to regenerate the bundle.";
const std::string k_manifest_missing =
    " Missing manifest.json in build directory\n  Error:\nThis doesn't appear to be a valid Brisendal build.\n"
    "Run 'brisendal build' to create a proper production build.";

// Works on its own copy, so the shared message constants keep their marker. The text must contain
// "{dir}", whose length is the 5 here; without it find() returns npos and replace() throws.
std::string with_dir(std::string text, const std::string& dir) {
  text.replace(text.find("{dir}"), 5, dir);
  return text;
}

// Creates the parent directories as well, so writing the first file also brings back a build
// directory that was just removed.
void touch(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class StartupChecks : public ::testing::Test {
 protected:
  fs::path build() const { return dir_.path() / "build"; }

  // run() to its end on a runtime of its own.
  common::Result<void, common::ErrorValue> run_preview(PreviewArgs args) {
    args.quiet = true;
    // The scheduler lives for one call, so no row inherits threads or pending work from the one
    // before.
    common::async::MultiThreadScheduler runtime(2);
    return common::async::block_on(runtime.executor(), run(std::move(args)));
  }

  common::testing::TempDir dir_;
};

TEST_F(StartupChecks, MissingPiecesInCheckOrder) {
  struct Row {
    std::string name;
    std::vector<std::string> files;  // created inside the build directory; "-" for no directory
    bool snapshot;
    std::optional<std::string> snapshot_path;
    std::string message;
  };
  const std::string dir = build().string();
  // Where several pieces are missing, the message shows which check comes first: an empty
  // directory reports the bundle, not the manifest. In the row without --snapshot, fast.bin exists
  // but is not considered, so server.js is still demanded. In the "sub/fast.bin" row the file lies
  // directly in the build directory, which shows that the relative path is joined whole and not
  // cut down to its file name.
  const std::vector<Row> rows = {
      {"no build directory", {"-"}, false, {}, with_dir(k_build_missing_tail, dir)},
      {"neither bundle nor manifest", {}, false, {}, k_bundle_missing},
      {"bundle without manifest", {"server.js"}, false, {}, k_manifest_missing},
      {"snapshot path ignored without --snapshot", {"manifest.json", "fast.bin"}, false, "fast.bin", k_bundle_missing},
      {"snapshot missing", {"server.js", "manifest.json"}, true, {},
       with_dir(k_snapshot_missing_tail, (build() / "server.bin").string())},
      {"relative snapshot path inside the build directory", {"fast.bin", "manifest.json"}, true, "sub/fast.bin",
       with_dir(k_snapshot_missing_tail, (build() / "sub/fast.bin").string())},
      {"snapshot without manifest", {"server.bin"}, true, {}, k_manifest_missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(build());
    // An empty list means an existing but empty directory. The emptiness test has to come first,
    // because front() on an empty vector is undefined.
    if (row.files.empty() || row.files.front() != "-") fs::create_directories(build());
    for (const auto& f : row.files)
      if (f != "-") touch(build() / f, "{}");
    PreviewArgs args;
    args.build_dir = build();
    args.snapshot = row.snapshot;
    if (row.snapshot_path) args.snapshot_path = fs::path(*row.snapshot_path);
    auto result = run_preview(args);
    ASSERT_FALSE(result.ok());
    // The prefix is the locale's (empty outside UTF-8); the rest is fixed.
    EXPECT_EQ(result.error().message(), std::string(ERROR.text()) + row.message);
    EXPECT_EQ(result.error().cause(), nullptr);
  }
}

TEST_F(StartupChecks, AbsoluteSnapshotPathUnchanged) {
  PreviewArgs args;
  args.build_dir = "b";
  args.snapshot = true;
  // Without a path the name is server.bin inside the build directory; a relative path is also
  // taken from there, and an absolute one replaces the build directory altogether.
  EXPECT_EQ(snapshot_file(args), fs::path("b/server.bin"));
  args.snapshot_path = "/abs/x.bin";
  EXPECT_EQ(snapshot_file(args), fs::path("/abs/x.bin"));
  args.snapshot_path = "x.bin";
  EXPECT_EQ(snapshot_file(args), fs::path("b/x.bin"));
}

TEST_F(StartupChecks, UnreadableOrInvalidManifest) {
  struct Row {
    std::string name;
    bool directory;
    std::string content;
    std::string message;
    std::string cause_prefix;
  };
  // Invalid UTF-8 counts as a read failure, so it never reaches the parser and gets the read
  // message. "[]" is valid JSON but is still refused as a manifest. The empty prefixes match any
  // cause text, so the two parse rows require only that a cause exists.
  const std::vector<Row> rows = {
      {"directory named manifest.json", true, "", "Failed to read manifest.json", "Is a directory"},
      {"not UTF-8", false, "{\"version\":2,\"runtime\":\"\xff\"}", "Failed to read manifest.json",
       "stream did not contain valid UTF-8"},
      {"not JSON", false, "{", "Failed to parse manifest.json - invalid format", ""},
      {"top level array", false, "[]", "Failed to parse manifest.json - invalid format", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(build());
    // The bundle is checked before the manifest, so without this file each row would stop at the
    // missing server.js.
    touch(build() / "server.js", "function handleRequest() {}");
    if (row.directory) {
      fs::create_directories(build() / "manifest.json");
    } else {
      touch(build() / "manifest.json", row.content);
    }
    PreviewArgs args;
    args.build_dir = build();
    auto result = run_preview(args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), row.message);
    // Stops the test if there is no cause, because the next line dereferences it.
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_TRUE(result.error().cause()->message().starts_with(row.cause_prefix)) << result.error().cause()->message();
  }
}

}  // namespace
}  // namespace brisendal::commands::preview
