// `brisendal update` through the binary: a "brisendal-update" shim on PATH is preferred to node, a
// non-executable one is skipped, the node updater is the script of the binary's own package (never
// one planted in the working directory's node_modules), and the failure texts and statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* kUpdaterScript = R"(const fs = require('fs');
fs.writeFileSync(process.env.UPDATE_MARKER, 'package updater');
console.log('package updater ran');
process.exitCode = Number(process.env.UPDATE_EXIT || 0);
)";

const char* kPlantedScript = R"(require('fs').writeFileSync(process.env.UPDATE_MARKER, 'planted updater');
)";

const char* kShim = R"(#!/bin/sh
echo shim > "$UPDATE_MARKER"
if [ "$UPDATE_SIGNAL" = 1 ]; then kill -TERM $$; fi
exit "${UPDATE_EXIT:-0}"
)";

void make_executable(const fs::path& path, bool executable) {
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// The binary installed as it is in its Node package (a hard link, so that the program finds its
// package from its own location), a shim directory, a project directory with a planted updater,
// and a PATH of the shim directory and the directory that holds node.
class Update : public ::testing::Test {
 protected:
  Update() : dir_("brisendal-update-") {
    const fs::path package = dir_.path() / "prefix/lib/node_modules/@brisendal-labs/cli";
    fs::create_directories(package / "bin");
    fs::create_directories(package / "scripts");
    e2e::write_file(package / "package.json", R"({"name":"@brisendal-labs/cli","version":")" BRISENDAL_VERSION "\"}");
    e2e::write_file(package / "scripts/update.js", kUpdaterScript);
    installed_ = package / "bin/brisendal";
    std::error_code ec;
    fs::create_hard_link(BRISENDAL_PATH, installed_, ec);
    if (ec) fs::copy_file(BRISENDAL_PATH, installed_);

    const fs::path planted = project() / "node_modules/@brisendal-labs/cli/scripts";
    fs::create_directories(planted);
    e2e::write_file(planted / "update.js", kPlantedScript);
    e2e::write_file(project() / "node_modules/@brisendal-labs/cli/package.json", R"({"name":"@brisendal-labs/cli"})");
    fs::create_directories(shims());
    fs::create_directories(no_node());
  }

  fs::path project() const { return dir_.path() / "project"; }
  fs::path shims() const { return dir_.path() / "shims"; }
  fs::path no_node() const { return dir_.path() / "empty"; }
  fs::path marker() const { return dir_.path() / "marker"; }
  std::string ran() const { return fs::exists(marker()) ? e2e::read_file(marker()) : "nothing"; }

  void add_shim(bool executable) {
    e2e::write_file(shims() / "brisendal-update", kShim);
    make_executable(shims() / "brisendal-update", executable);
  }

  // Runs `update` from the project directory; PATH is `path`.
  e2e::ProcessResult update(const std::string& program, const std::string& path, e2e::EnvChanges extra = {},
                            std::vector<std::string> args = {"update"}) {
    fs::remove(marker());
    e2e::RunOptions options;
    options.cwd = project();
    options.env = {{"LANG", "C.UTF-8"}, {"PATH", path}, {"UPDATE_MARKER", marker().string()}};
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    return e2e::run_process_with(program, args, options);
  }

  std::string with_node() const { return shims().string() + ":" + node_dir_; }

  e2e::TempDir dir_;
  fs::path installed_;
  std::string node_dir_ = [] {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
      if (fs::exists(fs::path(dir) / "node")) return std::string(dir);
    return std::string("/usr/bin");
  }();
  // The tests that run the node updater skip without Node.js (scripts/setup needs none to build).
  bool has_node_ = fs::exists(fs::path(node_dir_) / "node");
};

const std::string kChecking = "🌸  Checking for updates...\n";
const std::string kUpToDate = "🌸  CLI is up to date\n";

TEST_F(Update, ShimIsPreferredToNode) {
  add_shim(true);
  auto run = update(installed_.string(), with_node());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ran(), "shim\n");
  EXPECT_THAT(run.out, ::testing::EndsWith(kChecking + kUpToDate));
}

TEST_F(Update, NodeRunsTheOwnPackagesScript) {
  if (!has_node_) GTEST_SKIP() << "Node.js is not installed";
  add_shim(false);  // not executable: it does not count
  auto run = update(installed_.string(), with_node());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ran(), "package updater");
  EXPECT_THAT(run.out, ::testing::EndsWith(kChecking + "package updater ran\n" + kUpToDate));

  // "-q" silences only the banner.
  auto quiet = update(installed_.string(), with_node(), {}, {"update", "-q"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, kChecking + "package updater ran\n" + kUpToDate);
  // Outside a UTF-8 locale the lines start with a blank.
  auto plain = update(installed_.string(), with_node(), {{"LANG", "C"}}, {"update", "-q"});
  EXPECT_EQ(plain.out, " Checking for updates...\npackage updater ran\n CLI is up to date\n");
}

TEST_F(Update, PlantedProjectUpdaterNeverRuns) {
  // Outside a package the program has no script of its own: it says so and runs nothing, even with
  // a project's "node_modules" right there.
  auto run = update(BRISENDAL_PATH, with_node());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(ran(), "nothing");
  EXPECT_THAT(run.err, ::testing::StartsWith("Error: failed to run Node updater (@brisendal-labs/cli/scripts/update.js not found"));
  EXPECT_THAT(run.err, HasSubstr("). Ensure Node.js is installed and @brisendal-labs/cli is present, or download the latest binary from releases.\n"));
  EXPECT_THAT(run.out, ::testing::EndsWith(kChecking));
}

TEST_F(Update, FailureTextsAndStatuses) {
  struct Case {
    const char* name;
    bool shim;
    std::string path;
    e2e::EnvChanges env;
    std::string error;
  };
  const std::string tail =
      ". If you installed via npm: `npm i -g @brisendal-labs/cli` then re-run `brisendal update`. Otherwise, "
      "download the latest binary from ";
  const Case cases[] = {
      {"neither updater", false, no_node().string(), {},
       "Error: failed to run Node updater (No such file or directory (os error 2)). Ensure Node.js is installed and "
       "@brisendal-labs/cli is present, or download the latest binary from releases.\n"},
      {"shim exits 3", true, with_node(), {{"UPDATE_EXIT", "3"}}, "Error: update failed with code 3" + tail},
      {"shim ended by a signal", true, with_node(), {{"UPDATE_SIGNAL", "1"}}, "Error: update failed with code -1" + tail},
      {"node updater exits 4", false, with_node(), {{"UPDATE_EXIT", "4"}}, "Error: update failed with code 4" + tail},
  };
  bool skipped_node_row = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "node updater exits 4" && !has_node_) {
      skipped_node_row = true;
      continue;
    }
    fs::remove(shims() / "brisendal-update");
    if (c.shim) add_shim(true);
    auto run = update(installed_.string(), c.path, c.env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, ::testing::StartsWith(c.error));
    EXPECT_THAT(run.out, ::testing::EndsWith(kChecking + (std::string(c.name) == "node updater exits 4" ? "package updater ran\n" : "")));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("up to date")));
  }
  if (skipped_node_row) GTEST_SKIP() << "the node updater's row needs Node.js, which is not installed";
}

}  // namespace
