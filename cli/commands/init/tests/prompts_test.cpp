/*
 * Checks the questions asked while a project is set up: yes or no, the framework menu, the project
 * name, and whether a directory counts as empty. The prompt tests feed scripted answers through
 * one string stream and capture what is printed in another, so both the result and the exact text
 * can be compared without a terminal. The directory test builds real temporary directories
 * instead.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/init/init.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

namespace init = brisendal::commands::init;

// Covers the default taken for an empty line, answers with blanks or capitals, and input that
// ends. For "maybe\n" the first read draws one hint, the second meets the end of input, and the
// default true is returned.
TEST(InitPrompts, YesNo) {
  struct Case {
    std::string input;
    bool answer;
    int hints;  // how often the hint was printed
  } cases[] = {{"\n", true, 0},     {" YES \n", true, 0}, {"y\n", true, 0},   {"No\n", false, 0},
               {"n\n", false, 0},   {"maybe\nn\n", false, 1}, {"", true, 0}, {"maybe\n", true, 1}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto r = init::prompt_yes_no("Create a new project?", true, in, out);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(*r, c.answer) << c.input;
    const std::string text = out.str();
    // Starting rfind at position 0 lets it match at the very beginning only, so this is a prefix
    // check.
    EXPECT_EQ(text.rfind("Create a new project? [Y/n]: ", 0), 0u);
    std::size_t hints = 0;
    for (auto at = text.find("Please enter 'y' for yes or 'n' for no.\n"); at != std::string::npos;
         at = text.find("Please enter 'y'", at + 1))
      ++hints;
    EXPECT_EQ(hints, static_cast<std::size_t>(c.hints)) << c.input;
  }
  // With false as the default the capital moves to N, and the end of input gives false.
  std::istringstream in("");
  std::ostringstream out;
  EXPECT_FALSE(*init::prompt_yes_no("Q?", false, in, out));
  EXPECT_EQ(out.str(), "Q? [y/N]: ");
}

// Numbers that parse but lie outside the menu (0, 3) get the range hint. Text that is no whole
// unsigned number (-1, 1.5, or twenty nines, which exceed 64 bits) gets the other one. Choosing 2
// is understood but refused, so every case ends on SvelteKit.
TEST(InitPrompts, Framework) {
  const std::string menu = "Select a framework:\n  1. SvelteKit\n  2. Next.js (coming soon)\n";
  const std::string ask = "Choose framework [1]: ";
  struct Case {
    std::string input, output;
  } cases[] = {
      {"\n", menu + ask},
      {"+1\n", menu + ask},
      {"2\n1\n", menu + ask + "Next.js is not available yet. Please choose SvelteKit for now.\n" + ask},
      {"0\n3\n1\n", menu + ask + "Please enter a number between 1 and 2.\n" + ask + "Please enter a number between 1 and 2.\n" + ask},
      {"-1\nabc\n1.5\n99999999999999999999\n\n",
       menu + ask + "Please enter a valid number.\n" + ask + "Please enter a valid number.\n" + ask +
           "Please enter a valid number.\n" + ask + "Please enter a valid number.\n" + ask},
      {"", menu + ask},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto r = init::select_framework(in, out);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(*r, init::Framework::SvelteKit);
    EXPECT_EQ(out.str(), c.output) << c.input;
  }
}

// The target supplies the name when its last part is usable, and only "." and ".." lead to a
// question. The first case is refused three times, for the blank, the leading '-' and the empty
// line, before the fourth answer is taken.
TEST(InitPrompts, ProjectName) {
  struct Case {
    std::string target, input, name, error;
    int refusals;
  } cases[] = {
      {".", "my app\n-x\n\nmon-appli_2\n", "mon-appli_2", "", 3},
      {".", "café\n", "café", "", 0},
      {"some/dir/app/", "", "app", "", 0},
      {"some/my app", "", "my app", "", 0},  // a directory's name is taken as it is
      {"-rf", "", "", "Invalid project name: a project name cannot begin with '-': -rf", 0},
      {".", "bad name\n", "", "No project name given: standard input ended", 1},
      {"..", "", "", "No project name given: standard input ended", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " | " + c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    auto r = init::get_project_name(c.target, in, out);
    // An empty error column marks the cases that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().chain_text();
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain_text(), c.error);
    }
    const std::string text = out.str();
    std::size_t refusals = 0;
    // The three hints are counted together, because one case can be refused for several different
    // reasons.
    for (const char* hint : {"Please enter a project name.\n", "Project name cannot begin with '-'.\n",
                             "Project name can only contain letters, numbers, hyphens, and underscores.\n"}) {
      for (auto at = text.find(hint); at != std::string::npos; at = text.find(hint, at + 1)) ++refusals;
    }
    EXPECT_EQ(refusals, static_cast<std::size_t>(c.refusals));
  }
}

// Git's own entries and the desktop's marker files do not count as content. The match is exact in
// case, so "thumbs.db" beside "Thumbs.db" makes the directory non-empty, which needs a
// case-sensitive file system to show.
TEST(InitPrompts, WhatMakesADirectoryEmpty) {
  struct Case {
    std::vector<std::string> names;
    bool empty;
  } cases[] = {{{}, true},
               {{".git/", ".gitignore", "desktop.ini", "Thumbs.db"}, true},
               {{".git/", "Thumbs.db", "thumbs.db"}, false},
               {{"src/"}, false}};
  for (const auto& c : cases) {
    common::testing::TempDir dir;
    for (const auto& n : c.names) {
      // A trailing slash in the table asks for a directory; other names become empty files.
      if (n.back() == '/') {
        std::filesystem::create_directories(dir.path() / n);
      } else {
        dir.write(n, "");
      }
    }
    auto r = init::is_directory_empty(dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.empty);
  }
  common::testing::TempDir dir;
  // A path that does not exist counts as empty rather than as an error, while a plain file is an
  // error.
  EXPECT_TRUE(*init::is_directory_empty(dir.path() / "missing"));
  auto file = init::is_directory_empty(dir.write("file", "x"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().chain_text(), "Failed to read directory: Not a directory (os error 20)");
}

}  // namespace
