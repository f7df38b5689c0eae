/*
 * These tests call the atomic writers on real files in a temporary directory and then look at the
 * disk: content, mode bits, directory listing and links. The listing matters as much as the
 * content, since a temporary file left behind by a success or a failure would show up there as an
 * extra name.
 */
#include "common/atomic_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, ReplacesContentKeepingModeAndLeavesNoTemporary) {
  common::testing::TempDir dir;
  // The old content is longer than "new", so a write over it without truncation would leave a
  // visible tail.
  const std::string file = dir.write("m.json", "old content that is longer");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(common::write_file_atomically(file, "new").ok());
  EXPECT_EQ(slurp(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving 0640 to compare.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.json"});

  ASSERT_TRUE(common::write_file_atomically(dir.file("fresh"), "").ok());
  EXPECT_EQ(slurp(dir.file("fresh")), "");
}

TEST(AtomicFile, FailuresLeaveEverythingAsItWas) {
  common::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "adir");
  dir.write("adir/inside", "kept");
  auto into_dir = common::write_file_atomically(dir.path() / "adir", "x");
  ASSERT_FALSE(into_dir.ok());
  // The target is a directory that isn't empty, and the file inside must survive the refused
  // write.
  EXPECT_EQ(slurp(dir.path() / "adir" / "inside"), "kept");
  auto missing_dir = common::write_file_atomically(dir.path() / "nodir" / "f", "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(common::os_error_text(missing_dir.error()), "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"adir"});
}

TEST(AtomicFile, WritesThroughASymbolicLink) {
  common::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  dir.write("real/package.json", "{}");
  // A relative link target is resolved from the directory of the link, so this points at
  // real/package.json under the temporary directory.
  std::filesystem::create_symlink("real/package.json", dir.path() / "package.json");
  ASSERT_TRUE(common::write_json_file(dir.path() / "package.json", common::Json{{"a", 1}}).ok());
  // Replacing the link itself with a regular file would give the right content at this path but
  // fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "package.json"));
  EXPECT_EQ(slurp(dir.path() / "real" / "package.json"), "{\n  \"a\": 1\n}");
}

}  // namespace
