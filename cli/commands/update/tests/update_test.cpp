// Where the update command finds its own package's script, what it starts, and its failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/cli.hpp"
#include "cli/commands/update/update.hpp"
#include "common/testing/temp_dir.hpp"

namespace brisendal::commands::update {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories first, so a case can list nested files in any order; binary
// mode keeps the bytes as given.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each case lives under its own letter in one temporary directory, so files left by earlier cases
// do not affect later ones: the search only climbs from the executable's directory.
TEST(UpdateScript, FoundInTheExecutablesOwnPackage) {
  common::testing::TempDir dir;
  const fs::path root = dir.path();
  // The search compares only the name; the version is not looked at.
  const std::string ours =
      std::string(R"({"name":"@brisendal-labs/cli","version":")") + brisendal::kVersion + "\"}";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::string executable;                                   // relative
    std::optional<std::string> script;                        // relative
  };
  // The executables are never created, because the search uses only their path. For
  // "b/bin/native/brisendal" it tries b/bin/native, then b/bin, then b, where the name matches.
  // Cases without a matching package climb on to the filesystem root, so they rely on no directory
  // above the temporary one holding a package.json with our name.
  const Case cases[] = {
      {"beside the package file",
       {{"a/package.json", ours}, {"a/scripts/update.js", "x"}}, "a/brisendal", "a/scripts/update.js"},
      {"two levels below",
       {{"b/package.json", ours}, {"b/scripts/update.js", "x"}}, "b/bin/native/brisendal", "b/scripts/update.js"},
      {"past a package of another name (a platform package inside ours)",
       {{"c/package.json", ours}, {"c/scripts/update.js", "x"}, {"c/node_modules/x/package.json", R"({"name":"x"})"}},
       "c/node_modules/x/brisendal", "c/scripts/update.js"},
      {"another package", {{"d/package.json", R"({"name":"@brisendal-labs/cli-fake"})"}, {"d/scripts/update.js", "x"}},
       "d/brisendal", std::nullopt},
      {"package without the script", {{"e/package.json", ours}}, "e/brisendal", std::nullopt},
      {"script that is a directory", {{"f/package.json", ours}, {"f/scripts/update.js/x", "x"}}, "f/brisendal",
       std::nullopt},
      {"unreadable package file", {{"g/package.json", "{name"}, {"g/scripts/update.js", "x"}}, "g/brisendal",
       std::nullopt},
      {"no package at all", {}, "h/brisendal", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text] : c.files) write(root / path, text);
    const auto found = own_update_script(root / c.executable);
    if (c.script) {
      // ASSERT ends the test on a miss, so the next line does not dereference an empty optional.
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, root / *c.script);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

TEST(UpdateCommand, ShimByItsPathElseNodeRequiringTheScriptByPath) {
  // The script may be empty when a shim is given, because it is not used then.
  const auto shim = updater_command(fs::path("/opt/tools/brisendal-update"), {});
  EXPECT_EQ(shim.program, "/opt/tools/brisendal-update");
  EXPECT_TRUE(shim.args.empty());
  EXPECT_EQ(shim.input, common::process::Input::Inherit);
  EXPECT_EQ(shim.outputs, common::process::Outputs::Inherit);

  const auto node = updater_command(std::nullopt, "/usr/lib/node_modules/@brisendal-labs/cli/scripts/update.js");
  EXPECT_EQ(node.program, "node");
  // node -e runs its argument as code, so the path has to appear as a JavaScript string literal.
  EXPECT_THAT(node.args, ::testing::ElementsAre("-e", R"(require("/usr/lib/node_modules/@brisendal-labs/cli/scripts/update.js"))"));
  // Quotes and backslashes in the path cannot end the string early.
  const auto odd = updater_command(std::nullopt, R"(/tmp/a"b'c\d/scripts/update.js)");
  // The double quote and the backslash each gain a backslash, while the single quote needs none
  // inside double quotes.
  EXPECT_EQ(odd.args[1], R"(require("/tmp/a\"b'c\\d/scripts/update.js"))");
}

TEST(UpdateCommand, FailureTexts) {
  EXPECT_EQ(start_error("No such file or directory (os error 2)"),
            "failed to run Node updater (No such file or directory (os error 2)). Ensure Node.js is installed and "
            "@brisendal-labs/cli is present, or download the latest binary from releases.");
  EXPECT_EQ(exit_error(3), std::string("update failed with code 3. If you installed via npm: `npm i -g @brisendal-labs/cli` "
                                       "then re-run `brisendal update`. Otherwise, download the latest binary from ") +
                               std::string(releases_page()));
  // -1 is what run() passes for an updater that a signal ended.
  EXPECT_THAT(exit_error(-1), ::testing::StartsWith("update failed with code -1. "));
  // Only the scheme is checked, as the address can be replaced at build time.
  EXPECT_THAT(std::string(releases_page()), ::testing::StartsWith("https://"));
}

}  // namespace
}  // namespace brisendal::commands::update
