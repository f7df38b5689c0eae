// The application's environment: which process variables are taken, the ".env" line rules,
// precedence, the candidate order and the read failures.
#include "cli/commands/preview/environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"

namespace brisendal::commands::preview {
namespace {

namespace fs = std::filesystem;

// Each test builds real files in a temporary tree, calls load_environment_variables, and compares
// the resulting map, the captured log lines or the error chain with exact expectations. The
// fixture supplies the places where a ".env" can lie: the build directory, the "app" directory
// above it, and a separate current directory. Process variables and the current directory are
// passed in as arguments, so a test states its whole input. A log check needs its CaptureGuard in
// place before the load it examines. The name check and the parent rule are tested apart, without
// files.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project directory with a build directory inside and a separate current directory.
class EnvFiles : public ::testing::Test {
 protected:
  fs::path build() const { return dir_.path() / "app" / ".brisendal"; }
  fs::path cwd() const { return dir_.path() / "cwd"; }
  void SetUp() override {
    fs::create_directories(build());
    fs::create_directories(cwd());
  }
  // A failed load is recorded with its whole error chain but does not stop the test; the caller
  // goes on with an empty map. Tests that expect a failure must call load_environment_variables
  // themselves.
  EnvMap load(const ProcessEnvironment& process = {}) {
    auto r = load_environment_variables(build(), process, cwd());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain_text());
    return r.ok() ? r.value() : EnvMap{};
  }

  common::testing::TempDir dir_;
};

TEST(EnvVarName, Validity) {
  for (const char* ok : {"_X", "A", "a1", "API_", "_", "Z_9_z"}) EXPECT_TRUE(is_valid_env_var_name(ok)) << ok;
  // The first character must be an ASCII letter or underscore, the rest may add digits. "ÄBC"
  // shows that letters outside ASCII do not count.
  for (const char* bad : {"", "1ABC", "ÄBC", "export FOO", "A-B", "A.B", "A B", "9"})
    EXPECT_FALSE(is_valid_env_var_name(bad)) << bad;
}

TEST_F(EnvFiles, ProcessVariablesByNameAndPrefix) {
  common::log::CaptureGuard capture;
  // Of these twelve entries four are kept. "VITE" lacks the underscore of its prefix, while "API_"
  // matches with nothing after it. NODE_OPTIONS-X is selected first and then fails the name check,
  // so it is the one counted as filtered out; the other seven, the two with invalid UTF-8 among
  // them, are dropped without being counted.
  const ProcessEnvironment process = {
      {"PORT", "4000"},  {"VITE_API", "x"},         {"HOME", "/root"},   {"MY_VAR", "1"},
      {"VITE", "no"},    {"NODE_OPTIONS-X", "bad"}, {"API_", "prefix"},  {"ORIGIN", "http://a.test"},
      {"HOSTNAME", "h"}, {"BRISENDAL_ACCEPTED_CREDENTIALS", "secret"},   {"PUBLIC_\xff", "bad utf8"},
      {"PRIVATE_K", "\xff"},
  };
  const EnvMap map = load(process);
  EXPECT_EQ(map, (EnvMap{{"PORT", "4000"}, {"VITE_API", "x"}, {"API_", "prefix"}, {"ORIGIN", "http://a.test"}}));
  EXPECT_TRUE(capture.sink().contains("Skipped invalid environment variable name: NODE_OPTIONS-X"));
  EXPECT_TRUE(capture.sink().contains("Loaded 4 system environment variables (1 filtered out)"));
  EXPECT_TRUE(capture.sink().contains("Total environment variables loaded: 4"));
}

TEST_F(EnvFiles, LineRules) {
  // The first "=" splits a line, so "EQ=a=b" gives "a=b". Both sides are trimmed, Unicode blanks
  // included, and then one matching pair of quotes is removed, which is why INNER keeps its blanks
  // and a lone or mixed quote stays. "#" starts a comment only at the front of a line. The literal
  // is cut before "BC" because the hex escape would otherwise swallow those letters.
  write(build() / ".env",
        "# comment\n"
        "  export FOO=bar\n"
        "SPACED = bar\n"
        "EMPTY=\n"
        "EQ=a=b\n"
        "HASH=bar # note\n"
        "DQ=\"x y\"\n"
        "SQ='x'\n"
        "MIXED=\"x'\n"
        "ONE=\"\n"
        "INNER=\" x \"\n"
        "OPEN=\"x\n"
        "1ABC=x\n"
        "\xc3\x84" "BC=x\n"
        "no separator here\n"
        "\t\xe2\x80\x83WIDE=\xc2\xa0v\xe2\x80\x83\n"
        "LAST=no newline");
  common::log::CaptureGuard capture;
  const EnvMap map = load();
  const EnvMap expected{{"SPACED", "bar"}, {"EMPTY", ""},    {"EQ", "a=b"},     {"HASH", "bar # note"},
                        {"DQ", "x y"},     {"SQ", "x"},     {"MIXED", "\"x'"}, {"ONE", "\""},
                        {"INNER", " x "},  {"OPEN", "\"x"}, {"WIDE", "v"},     {"LAST", "no newline"}};
  EXPECT_EQ(map, expected);
  const std::string path = (build() / ".env").string();
  EXPECT_TRUE(capture.sink().contains("Invalid environment variable name 'export FOO' at line 2 in " + path +
                                      ", skipping"));
  EXPECT_TRUE(capture.sink().contains("Malformed line 15 in " + path +
                                      ": 'no separator here' (missing '=' separator)"));
  // The 17 lines add up as 12 loaded, 3 with invalid names, 1 comment and 1 malformed; the
  // malformed line has its own warning and is missing from this summary.
  EXPECT_TRUE(capture.sink().contains("Loaded .env file: " + path +
                                      " (12 variables loaded, 0 overridden by system, 3 invalid names)"));
}

TEST_F(EnvFiles, CrLfGivesTheSameMapAsLf) {
  const std::string lf = "A=1\nB=\"two\"\n\n# c\nC=3\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write(build() / ".env", lf);
  const EnvMap from_lf = load();
  write(build() / ".env", crlf);
  // The carriage return has to go before the quotes are examined, or "two" would keep them, and a
  // line holding nothing else must still count as blank.
  EXPECT_EQ(load(), from_lf);
  EXPECT_EQ(from_lf, (EnvMap{{"A", "1"}, {"B", "two"}, {"C", "3"}}));
}

TEST_F(EnvFiles, ProcessWinsAndTheFirstLineWins) {
  write(build() / ".env", "API_KEY=abc\nDUP=first\nDUP=second\nORIGIN=http://file.test\n");
  common::log::CaptureGuard capture;
  EXPECT_EQ(load({{"API_KEY", "def"}}),
            (EnvMap{{"API_KEY", "def"}, {"DUP", "first"}, {"ORIGIN", "http://file.test"}}));
  EXPECT_TRUE(capture.sink().contains("Environment variable 'API_KEY' from .env file overridden by system environment"));
  // The second DUP line is counted as overridden too, although the process does not set DUP:
  // API_KEY and DUP=second make 2, DUP=first and ORIGIN make the 2 loaded.
  EXPECT_TRUE(capture.sink().contains("(2 variables loaded, 2 overridden by system, 0 invalid names)"));
  EXPECT_EQ(load({{"ORIGIN", "http://process.test"}}).at("ORIGIN"), "http://process.test");
}

TEST_F(EnvFiles, FirstExistingCandidateWins) {
  write(dir_.path() / "app" / ".env", "FROM=parent\n");
  write(cwd() / ".env", "FROM=cwd\n");
  EXPECT_EQ(load().at("FROM"), "parent");
  write(build() / ".env", "");  // empty, still chosen
  // Candidates are not merged: the chosen file hides the others even when it holds nothing.
  EXPECT_FALSE(load().contains("FROM"));
  fs::remove(build() / ".env");
  fs::remove(dir_.path() / "app" / ".env");
  EXPECT_EQ(load().at("FROM"), "cwd");
  fs::remove(cwd() / ".env");
  // Having no ".env" anywhere is a success with an empty map, not an error.
  EXPECT_TRUE(load().empty());
}

TEST_F(EnvFiles, UnreadableChosenFileFails) {
  struct Row {
    const char* name;
    bool directory;
    std::string content;
    std::string cause;
  };
  for (const Row& r : {Row{"directory", true, "", "Is a directory (os error 21)"},
                       Row{"not UTF-8", false, "A=\xff\xfe\n", "stream did not contain valid UTF-8"}}) {
    SCOPED_TRACE(r.name);
    // The first row leaves a directory at this path, which would keep the second row from writing
    // its file there.
    fs::remove_all(build() / ".env");
    if (r.directory) {
      fs::create_directories(build() / ".env");
    } else {
      write(build() / ".env", r.content);
    }
    write(cwd() / ".env", "A=1\n");  // never looked at
    auto result = load_environment_variables(build(), {}, cwd());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to read .env file: " + (build() / ".env").string());
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), r.cause);
  }
}

TEST(EnvPaths, ParentOrSelf) {
  EXPECT_EQ(parent_or_self(".brisendal"), fs::path(""));
  EXPECT_EQ(parent_or_self("a/b"), fs::path("a"));
  // A trailing slash is ignored here, unlike in std::filesystem, where parent_path() of "a/b/" is
  // "a/b".
  EXPECT_EQ(parent_or_self("a/b/"), fs::path("a"));
  EXPECT_EQ(parent_or_self("/"), fs::path("/"));
  EXPECT_EQ(parent_or_self(""), fs::path(""));
}

}  // namespace
}  // namespace brisendal::commands::preview
