/*
 * Checks how init reads and rewrites package.json, and how it picks the package manager. Each case
 * writes its own file into a fresh temporary directory, calls the function on it and compares the
 * result, for updates the bytes of the whole file. Refused updates must also leave those bytes as
 * they were, so a user's file is not damaged by an error.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "cli/commands/init/init.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

namespace init = brisendal::commands::init;

// Binary mode keeps line ends as they are on disk, since the comparisons are byte for byte.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a file without either dependency section ends with, closing brace included. There is no
// line end after it because the rewritten file has none.
const std::string k_tail =
    "  \"devDependencies\": {\n"
    "    \"@brisendal-labs/adapter-sveltekit\": \"latest\",\n"
    "    \"@brisendal-labs/vite-plugin\": \"latest\"\n"
    "  },\n"
    "  \"dependencies\": {\n"
    "    \"@brisendal-labs/platform\": \"latest\"\n"
    "  }\n"
    "}";

// The whole content of a scripts object that had no entries before; the last line therefore has no
// comma. A project with scripts of its own gets a different order and is spelled out in its case.
const std::string k_scripts =
    "    \"dev:full\": \"brisendal dev\",\n"
    "    \"build:brisendal\": \"brisendal build\",\n"
    "    \"preview:brisendal\": \"brisendal preview\",\n"
    "    \"platform:kv\": \"brisendal platform kv\",\n"
    "    \"platform:db\": \"brisendal platform db\",\n"
    "    \"platform:status\": \"brisendal platform status\"\n";

// New keys go to the end of their object and existing ones keep their place. An existing dev:full
// keeps the project's value, while platform:kv is overwritten. The number 18446744073709551615 is
// 2^64-1 and must come back digit for digit, which a detour through double would not give.
TEST(PackageJson, RuntimeEntriesGoldens) {
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"missing sections appended in order; tabs become two blanks; no final line end", "{\n\t\"name\": \"a\"\n}\n",
       "{\n  \"name\": \"a\",\n  \"scripts\": {\n" + k_scripts + "  },\n" + k_tail},
      {"own dev:full kept, platform:kv replaced in place",
       R"({"scripts":{"platform:kv":"mine too","dev:full":"my dev"},"devDependencies":{"@sveltejs/kit":"^2"},"x":1})",
       "{\n  \"scripts\": {\n    \"platform:kv\": \"brisendal platform kv\",\n    \"dev:full\": \"my dev\",\n"
       "    \"build:brisendal\": \"brisendal build\",\n    \"preview:brisendal\": \"brisendal preview\",\n"
       "    \"platform:db\": \"brisendal platform db\",\n    \"platform:status\": \"brisendal platform status\"\n  },\n"
       "  \"devDependencies\": {\n    \"@sveltejs/kit\": \"^2\",\n    \"@brisendal-labs/adapter-sveltekit\": \"latest\",\n"
       "    \"@brisendal-labs/vite-plugin\": \"latest\"\n  },\n  \"x\": 1,\n  \"dependencies\": {\n"
       "    \"@brisendal-labs/platform\": \"latest\"\n  }\n}"},
      {"scripts given as a string is replaced in place", R"({"scripts":"vite build","big":18446744073709551615})",
       "{\n  \"scripts\": {\n" + k_scripts + "  },\n  \"big\": 18446744073709551615,\n" + k_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::TempDir dir;
    const std::string file = dir.write("package.json", c.before);
    ASSERT_TRUE(init::update_package_json(file).ok());
    EXPECT_EQ(slurp(file), c.after);
  }
}

// Three kinds of refusal: a valid document that is not an object, text that does not parse, and
// input beyond the parser's limits. The 20-digit number is above 2^64-1 and is refused rather than
// rounded; the 100000 nested arrays must end in an error, not in an exhausted stack.
TEST(PackageJson, RefusalsLeaveTheFileUntouched) {
  struct Case {
    std::string before, error;
  } cases[] = {
      {"[1, 2]", "Failed to update package.json: its top level is not an object"},
      {"{\"a\": ", "Failed to parse package.json: "},
      {"{\"n\": 99999999999999999999}", "Failed to parse package.json: integer 99999999999999999999"},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "Failed to parse package.json: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    common::testing::TempDir dir;
    const std::string file = dir.write("package.json", c.before);
    auto r = init::update_package_json(file);
    ASSERT_FALSE(r.ok()) << c.before;
    // Compares only the beginning, so the parser's own details after the prefix may vary.
    EXPECT_EQ(r.error().chain_text().substr(0, c.error.size()), c.error);
    EXPECT_EQ(slurp(file), c.before);
  }
}

// The section matters as well as the name: the kit counts in both dependency sections but not
// under scripts, and the adapter counts as initialised only among the development dependencies. A
// null section is the same as none, while a wrong type or a section given twice is an error and
// not a "no".
TEST(PackageJson, Detection) {
  struct Case {
    std::string text;
    bool kit, initialised;
    std::string error;  // prefix of the error's chain, empty when read
  } cases[] = {
      {R"({"devDependencies":{"@sveltejs/kit":"^2"}})", true, false, ""},
      {R"({"dependencies":{"@sveltejs/kit":"^2"}})", true, false, ""},
      {R"({"scripts":{"@sveltejs/kit":"x"},"name":null,"dependencies":null})", false, false, ""},
      {R"({"devDependencies":{"@brisendal-labs/adapter-sveltekit":"0.1"}})", false, true, ""},
      {R"({"dependencies":{"@brisendal-labs/adapter-sveltekit":"0.1"}})", false, false, ""},
      {R"({"dependencies":["@sveltejs/kit"]})", false, false,
       "Failed to parse package.json: invalid type for \"dependencies\": expected an object"},
      {R"({"name":5})", false, false, "Failed to parse package.json: invalid type for \"name\""},
      {R"({"dependencies":{},"dependencies":{"@sveltejs/kit":"1"}})", false, false,
       "Failed to parse package.json: duplicate field `dependencies`"},
      {"not json", false, false, "Failed to parse package.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    common::testing::TempDir dir;
    const std::string file = dir.write("package.json", c.text);
    auto kit = init::detect_sveltekit(file);
    auto done = init::is_already_initialized(file);
    if (c.error.empty()) {
      ASSERT_TRUE(kit.ok() && done.ok());
      EXPECT_EQ(*kit, c.kit);
      EXPECT_EQ(*done, c.initialised);
    } else {
      ASSERT_FALSE(kit.ok());
      EXPECT_EQ(kit.error().chain_text().substr(0, c.error.size()), c.error);
    }
  }
  common::testing::TempDir dir;
  // file() only names the path here; nothing has been written, so the read itself fails.
  auto missing = init::detect_sveltekit(dir.file("package.json"));
  ASSERT_FALSE(missing.ok());
  // Compared in full, including the system's text for error 2.
  EXPECT_EQ(missing.error().chain_text(), "Failed to read package.json: No such file or directory (os error 2)");
}

// Only the presence of a lock file decides, so empty ones will do. With both yarn.lock and
// pnpm-lock.yaml, pnpm wins; package-lock.json gives npm, the same as no lock file.
TEST(PackageJson, PackageManagerFromLockFiles) {
  struct Case {
    std::vector<std::string> files;
    std::string manager;
  } cases[] = {{{}, "npm"},
               {{"package-lock.json"}, "npm"},
               {{"yarn.lock"}, "yarn"},
               {{"yarn.lock", "pnpm-lock.yaml"}, "pnpm"}};
  for (const auto& c : cases) {
    common::testing::TempDir dir;
    for (const auto& f : c.files) dir.write(f, "");
    EXPECT_EQ(init::detect_package_manager(dir.path()), c.manager);
  }
}

}  // namespace
