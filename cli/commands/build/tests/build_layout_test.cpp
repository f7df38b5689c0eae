/*
 * Checks the path, size and command helpers on fixed inputs. These helpers compute their results
 * without touching the disk, so the project and checkout paths used here need not exist.
 */
#include "cli/commands/build/build_layout.hpp"

#include <gtest/gtest.h>

namespace {

using brisendal::commands::build::BuildLayout;

TEST(BuildLayout, SnapshotFileByOutputName) {
  const BuildLayout layout(".");
  // The "." stays in front because the paths are joined, not normalised.
  EXPECT_EQ(layout.build_dir, "./.brisendal");
  EXPECT_EQ(layout.main_manifest, "./.brisendal/manifest.json");
  struct Case {
    std::optional<std::filesystem::path> output;
    std::filesystem::path file;
  } cases[] = {
      {std::nullopt, "./.brisendal/server.bin"},
      {"fast.bin", "./.brisendal/fast.bin"},
      {"/abs/dir/x.bin", "/abs/dir/x.bin"},
      {"nodir/x.bin", "./.brisendal/nodir/x.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(layout.snapshot_file(c.output), c.file);
}

TEST(BuildLayout, KilobytesWithTwoDecimals) {
  struct Case {
    std::uintmax_t bytes;
    const char* text;
  } cases[] = {{1536, "1.50"}, {1000, "0.98"}, {0, "0.00"}, {1024, "1.00"}, {5, "0.00"}, {3 * 1048576 + 10, "3072.01"}};
  // 5 / 1024 is 0.0049 and rounds down to 0.00; the last case is 3145738 / 1024 = 3072.0098, which
  // rounds up to 3072.01.
  for (const auto& c : cases) EXPECT_EQ(brisendal::commands::build::kilobytes(c.bytes), c.text) << c.bytes;
}

TEST(BuildLayout, FunctionsToolArguments) {
  // Both variants must end in the same arguments; only the program and the first argument differ.
  const std::vector<std::string> tail = {"build", "--dir", "functions", "--output", ".brisendal", "--production"};
  auto npx = brisendal::commands::build::functions_build_command("proj", std::nullopt);
  EXPECT_EQ(npx.program, "npx");
  std::vector<std::string> expected = {"@brisendal-labs/functions"};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(npx.args, expected);
  EXPECT_EQ(npx.cwd, "proj");
  EXPECT_EQ(npx.input, common::process::Input::Empty);
  EXPECT_EQ(npx.outputs, common::process::Outputs::Capture);

  // Any given path selects node, with no check that the file is there.
  auto node = brisendal::commands::build::functions_build_command("proj", "/opt/b/share/brisendal/functions/cli.js");
  EXPECT_EQ(node.program, "node");
  expected = {"/opt/b/share/brisendal/functions/cli.js"};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(node.args, expected);
}

}  // namespace
