/*
 * Runs the manifest merge on real files in temporary directories and checks the resulting bytes,
 * outcomes and error texts. merge() writes both inputs, calls merge_functions_manifest() and reads
 * the main manifest back whatever the outcome, so one helper serves success, no-routes and refusal
 * alike. The concurrency and unreadable-file tests call the function directly, since they need a
 * shared file or paths that cannot be read.
 */
#include "cli/commands/build/functions_merge.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"

namespace {

using brisendal::commands::build::merge_functions_manifest;
using brisendal::commands::build::MergeOutcome;

// Binary mode keeps the bytes as they are, which the exact comparisons below rely on. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Merge {
  std::string main_after;  // the file afterwards
  std::string error;       // the error's whole chain, empty on success
  bool merged = false;
};

Merge merge(const std::string& main, const std::string& functions) {
  common::testing::TempDir dir;
  const std::string main_path = dir.write("manifest.json", main);
  const std::string functions_path = dir.write("functions.json", functions);
  auto r = merge_functions_manifest(main_path, functions_path);
  Merge out;
  out.main_after = slurp(main_path);
  if (r.ok()) {
    out.merged = *r == MergeOutcome::Merged;
  } else {
    out.error = r.error().chain_text();
  }
  return out;
}

const std::string k_functions =
    R"({"routes":[{"path":"/api/x"}],"functions":2,"buildTime":"2026-01-01T00:00:00Z"})";

// Indented as a direct member of the top-level object, with no trailing comma or newline, so a
// case can add what follows.
const std::string k_section =
    "  \"functions\": {\n"
    "    \"enabled\": true,\n"
    "    \"bundle\": \"functions.js\",\n"
    "    \"routes\": [\n"
    "      {\n"
    "        \"path\": \"/api/x\"\n"
    "      }\n"
    "    ],\n"
    "    \"metadata\": {\n"
    "      \"count\": 2,\n"
    "      \"buildTime\": \"2026-01-01T00:00:00Z\"\n"
    "    }\n"
    "  }";

// In the first case the section stays between "a" and "z" and the "old" member is gone: the value
// is replaced, not merged. That input ends in a newline, the rewritten file does not.
TEST(FunctionsMerge, SectionKeepsItsPlaceOrGoesLastAndTheFileEndsAtTheBrace) {
  struct Case {
    std::string main, expected;
  } cases[] = {
      {"{\"a\": 1, \"functions\": {\"old\": true}, \"z\": [1, 2]}\n",
       "{\n  \"a\": 1,\n" + k_section + ",\n  \"z\": [\n    1,\n    2\n  ]\n}"},
      {"{\"version\":2,\"routes\":{}}", "{\n  \"version\": 2,\n  \"routes\": {},\n" + k_section + "\n}"},
      {"null", "{\n" + k_section + "\n}"},
      {"{}", "{\n" + k_section + "\n}"},
  };
  for (const auto& c : cases) {
    auto m = merge(c.main, k_functions);
    EXPECT_TRUE(m.merged) << c.main << m.error;
    EXPECT_EQ(m.main_after, c.expected) << c.main;
  }
}

// 2^64-1 is the largest count kept. 3.0 gives 0 because a number written with a fraction is parsed
// as floating point, even when its value is whole.
TEST(FunctionsMerge, CountAndBuildTimeFromWhatTheToolWrote) {
  struct Case {
    std::string functions;
    std::string metadata;  // the compact "metadata" member afterwards
  } cases[] = {
      {R"({"routes":[],"functions":[1,2],"buildTime":"t"})", R"({"count":0,"buildTime":"t"})"},
      {R"({"routes":[],"functions":-1,"buildTime":5})", R"({"count":0,"buildTime":5})"},
      {R"({"routes":[],"functions":1.5})", R"({"count":0,"buildTime":null})"},
      {R"({"routes":[],"functions":3.0})", R"({"count":0,"buildTime":null})"},
      {R"({"routes":[],"functions":"7"})", R"({"count":0,"buildTime":null})"},
      {R"({"routes":[],"functions":18446744073709551615})", R"({"count":18446744073709551615,"buildTime":null})"},
      {R"({"routes":[],"functions":0,"buildTime":null})", R"({"count":0,"buildTime":null})"},
      {R"({"routes":[]})", R"({"count":0,"buildTime":null})"},
  };
  for (const auto& c : cases) {
    auto m = merge("{}", c.functions);
    ASSERT_TRUE(m.merged) << c.functions << m.error;
    auto after = common::Json::parse(m.main_after);
    // Comparing the dumped text also fixes the member order, "count" before "buildTime", which
    // comparing single values would miss.
    EXPECT_EQ(after["functions"]["metadata"].dump(), c.metadata) << c.functions;
  }
}

TEST(FunctionsMerge, NothingWithoutRoutes) {
  // Uneven spacing and extra newlines would not survive a rewrite, so equal bytes show that the
  // file was left alone.
  const std::string main = "{ \"keep\":   \"exactly\" }\n\n";
  for (const std::string functions : {R"({"functions":2})", "[1]", "null", R"({"Routes":[]})"}) {
    auto m = merge(main, functions);
    EXPECT_FALSE(m.merged) << functions;
    EXPECT_EQ(m.error, "") << functions;
    EXPECT_EQ(m.main_after, main) << functions;
  }
}

TEST(FunctionsMerge, ValuesSurviveTheRewrite) {
  const std::string main =
      R"({"f":1.5,"g":0.1,"h":-2.5e-7,"i":1e300,"s":"h\u00e9llo \u2028 \"q\" \\ \t \u0007 /","big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"e":{},"a":[],"n":null})";
  // A null "routes" still counts as present, so this merges and forces the rewrite.
  auto m = merge(main, R"({"routes":null})");
  ASSERT_TRUE(m.merged) << m.error;
  auto before = common::Json::parse(main);
  auto after = common::Json::parse(m.main_after);
  after.erase("functions");
  EXPECT_EQ(after, before);
  EXPECT_EQ(after["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_NE(m.main_after.find("\"s\": \"h\xc3\xa9llo \xe2\x80\xa8 \\\"q\\\" \\\\ \\t \\u0007 /\""), std::string::npos)
      << m.main_after;
  // Looks at the text itself: as a double this number would become 18446744073709551616.
  EXPECT_NE(m.main_after.find("\"big\": 18446744073709551615,"), std::string::npos);
}

// 18446744073709551616 is 2^64, one more than fits. The columns point just past the digits: six
// characters, then twenty digits, lead to 27; eleven and twenty lead to 32.
TEST(FunctionsMerge, RefusalsLeaveTheManifestUntouched) {
  struct Case {
    std::string main, functions, error;
  } cases[] = {
      {"[1, 2]", k_functions,
       "Failed to merge functions into main manifest: the main manifest is an array, not an object"},
      {"\"text\"", k_functions,
       "Failed to merge functions into main manifest: the main manifest is a string, not an object"},
      {"{\"n\": 18446744073709551616}", k_functions,
       "Failed to parse main manifest: integer 18446744073709551616 does not fit in 64 bits at line 1 column 27"},
      {"{\"a\": ", k_functions, "Failed to parse main manifest: "},
      {"{}", R"({"routes":[99999999999999999999]})",
       "Failed to parse functions manifest: integer 99999999999999999999 does not fit in 64 bits at line 1 column 32"},
      // The main manifest is parsed first.
      {"{", "{", "Failed to parse main manifest: "},
      {"{}", "{\"routes\": [}", "Failed to parse functions manifest: "},
      {"{\"bad\": \"\xff\"}", k_functions, "Failed to read main manifest: stream did not contain valid UTF-8"},
      {std::string(100000, '[') + std::string(100000, ']'), k_functions,
       "Failed to parse main manifest: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto m = merge(c.main, c.functions);
    EXPECT_FALSE(m.merged);
    // A prefix is compared, so a case may stop after "manifest: " and leave the parser's own
    // wording open.
    EXPECT_EQ(m.error.substr(0, c.error.size()), c.error) << c.main << " | " << c.functions;
    EXPECT_EQ(m.main_after, c.main);
  }
}

// Builds of one project at the same time: each rewrite replaces the whole file, so the manifest
// is always one writer's complete document, never a mix or a truncated one.
TEST(FunctionsMerge, ConcurrentMergesLeaveOneWholeDocument) {
  common::testing::TempDir dir;
  // The large padding makes each write long, so a torn or mixed file would be more likely to show.
  const std::string main_path = dir.write("manifest.json", R"({"version":2,"padding":")" + std::string(200000, 'p') + "\"}");
  constexpr int kWriters = 8;
  std::vector<std::string> functions_paths;
  for (int i = 0; i < kWriters; ++i) {
    functions_paths.push_back(
        dir.write("functions" + std::to_string(i) + ".json", R"({"routes":[],"functions":)" + std::to_string(i) + "}"));
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        if (!merge_functions_manifest(main_path, functions_paths[i]).ok()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto after = common::parse_json(slurp(main_path));
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ((*after)["padding"].get<std::string>().size(), 200000u);
  // Which writer comes last is open, so any count from 0 to 7 is accepted.
  EXPECT_LT((*after)["functions"]["metadata"]["count"].get<int>(), kWriters);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Eight functions files and the manifest make nine.
  EXPECT_EQ(entries, static_cast<std::size_t>(kWriters + 1)) << "no temporary file is left";
}

TEST(FunctionsMerge, UnreadableFilesInTheirOrder) {
  common::testing::TempDir dir;
  const std::string main_path = dir.write("manifest.json", "{}");
  // Both paths are missing; the functions manifest is named because it is read first.
  auto no_functions = merge_functions_manifest(dir.file("missing-manifest.json"), dir.file("missing.json"));
  ASSERT_FALSE(no_functions.ok());
  EXPECT_EQ(no_functions.error().chain_text(),
            "Failed to read functions manifest: No such file or directory (os error 2)");
  const std::string functions_path = dir.write("functions.json", k_functions);
  // A directory stands in for the main manifest: it exists but cannot be read as a file.
  auto no_main = merge_functions_manifest(dir.path(), functions_path);
  ASSERT_FALSE(no_main.ok());
  EXPECT_EQ(no_main.error().chain_text(), "Failed to read main manifest: Is a directory (os error 21)");
  EXPECT_EQ(slurp(main_path), "{}");
}

}  // namespace
