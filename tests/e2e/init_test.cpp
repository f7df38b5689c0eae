// `brisendal init` end to end: the real binary with its answers on a pipe, the generator and the
// package managers replaced by shims first on PATH that record their arguments and directory (the
// generator's shim writes a package.json only; the "@brisendal-labs/" packages are not on the
// registry).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;

// Logs the call first, as `npx ARGS @ DIRECTORY`, so a failing run still leaves a record. Only `sv
// create NAME` makes a project: a directory NAME below the current one, whose package.json names
// @sveltejs/kit and has no scripts. The exit status is SHIM_NPX_STATUS, or 0 when that is unset or
// empty.
const char* k_generator_shim =
    "#!/bin/sh\n"
    "echo \"npx $* @ $(pwd)\" >> \"$SHIM_LOG\"\n"
    "if [ \"$1 $2\" = \"sv create\" ]; then\n"
    "  mkdir -p \"$3\" && printf '{\"name\":\"%s\",\"devDependencies\":{\"@sveltejs/kit\":\"^2\"}}' \"$3\" > \"$3/package.json\"\n"
    "fi\n"
    "exit ${SHIM_NPX_STATUS:-0}\n";

// A package manager: records the call; a dependency install fails when SHIM_INSTALL_FAIL is set.
std::string manager_shim(const std::string& name) {
  // The failure needs the arguments to be exactly `install`: with SHIM_INSTALL_FAIL set, `npm
  // install @brisendal-labs/functions --save` still succeeds and only the project-wide install
  // breaks.
  return "#!/bin/sh\n"
         "echo \"" + name + " $* @ $(pwd)\" >> \"$SHIM_LOG\"\n"
         "if [ \"$*\" = install ] && [ -n \"$SHIM_INSTALL_FAIL\" ]; then echo 'install broke' >&2; exit 1; fi\n"
         "exit 0\n";
}

// Gives each test its own temporary directory, where the shims, the call log and the input file
// lie beside work() rather than in it, so a target of "." starts out empty. Tests use init() to
// run the program and calls() to see which tools it started.
class InitCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(work());
    write_program("npx", k_generator_shim);
    for (const char* pm : {"npm", "pnpm", "yarn"}) write_program(pm, manager_shim(pm));
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path log() const { return dir_.path() / "calls.log"; }

  // Without the execute permission a PATH lookup would pass over the shim and find the real tool
  // further along.
  void write_program(const std::string& name, const std::string& text) {
    e2e::write_file(bin() / name, text);
    ::chmod((bin() / name).c_str(), 0755);
  }

  // `brisendal init ARGS` in work() with `input` on standard input.
  e2e::ProcessResult init(std::vector<std::string> args, const std::string& input = "", e2e::EnvChanges env = {}) {
    e2e::write_file(dir_.path() / "input", input);
    // For `sh -c` the first operand is $0, here the directory, and the rest are $@, here the
    // program and its arguments, passed on unsplit. exec replaces the shell, so the exit code is
    // the program's own. Input is a file: a question beyond the last answer meets end of input
    // instead of waiting.
    std::vector<std::string> argv = {"-c", "cd \"$0\" && exec \"$@\" < \"$INIT_INPUT\"", work().string(), BRISENDAL_PATH,
                                     "init"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The old PATH stays behind the shims because they need tools such as mkdir themselves.
    env.push_back({"PATH", bin().string() + ":" + std::string(std::getenv("PATH"))});
    env.push_back({"SHIM_LOG", log().string()});
    env.push_back({"INIT_INPUT", (dir_.path() / "input").string()});
    return e2e::run_process("/bin/sh", argv, env);
  }

  // Returns the logged calls in order and deletes the log, so the next use sees only what ran
  // since. The split relies on the newline that echo puts after every record.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = e2e::read_file(log());
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    fs::remove(log());
    return out;
  }

  void write_kit_project(const fs::path& p) {
    fs::create_directories(p);
    e2e::write_file(p / "package.json", R"({"name":"p","devDependencies":{"@sveltejs/kit":"^2"}})");
  }

  e2e::TempDir dir_{"brisendal-init-"};
};

TEST_F(InitCommand, CreatesInTheCurrentDirectoryAfterAskingTheName) {
  // `y` agrees to creating, `1` takes the first framework, `my app` is refused for its space and
  // `my-app` answers the repeated question.
  const auto run = init({".", "--skip-install"}, "y\n1\nmy app\nmy-app\n");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string w = work().string();
  // --skip-install drops the project's own `npm install`, but the functions package is still
  // installed.
  EXPECT_EQ(calls(), (std::vector<std::string>{"npx sv create my-app @ " + w,
                                               "npm install @brisendal-labs/functions --save @ " + w + "/my-app/functions"}));
  EXPECT_NE(run.out.find("Project name can only contain letters, numbers, hyphens, and underscores."), std::string::npos);
  EXPECT_NE(run.out.find("⏭️  Skipping dependency installation (--skip-install flag)"), std::string::npos);
  const auto package = common::Json::parse(e2e::read_file(work() / "my-app" / "package.json"));
  EXPECT_EQ(package["scripts"]["build:brisendal"], "brisendal build");
  const std::string hello = e2e::read_file(work() / "my-app" / "functions" / "src" / "hello.js");
  EXPECT_NE(hello.find("export async function GET(request)"), std::string::npos) << hello;
  EXPECT_NE(hello.find("export async function POST(request)"), std::string::npos) << hello;
}

// The project lands in the target itself: the generator runs beside it.
TEST_F(InitCommand, CreatesInAMissingOrEmptyTarget) {
  // A directory holding nothing but .git counts as empty.
  fs::create_directories(work() / "empty" / ".git");
  for (const std::string target : {"newdir", "empty"}) {
    SCOPED_TRACE(target);
    // Two blank lines accept the defaults; the name is not asked because the target supplies it.
    const auto run = init({target}, "\n\n");
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string w = work().string();
    EXPECT_EQ(calls(), (std::vector<std::string>{"npx sv create " + target + " @ " + w,
                                                 "npm install @brisendal-labs/functions --save @ " + w + "/" + target + "/functions",
                                                 "npm install @ " + w + "/" + target}));
    EXPECT_TRUE(fs::exists(work() / target / "vite.config.ts"));
    EXPECT_TRUE(fs::exists(work() / target / "svelte.config.js"));
    EXPECT_NE(run.out.find("✨ Brisendal Runtime initialization complete!"), std::string::npos);
  }
}

// Each case stops before a generator or package manager starts, so the log never comes to exist.
// For "." the blank lines settle the first questions and the one for the name meets end of input,
// which is an error; declining, or a non-empty directory without package.json, ends with status 0.
TEST_F(InitCommand, EndsWithoutSetup) {
  // Outside the working directory, which stays empty for the "." case.
  const std::string plain = (dir_.path() / "plain").string();
  fs::create_directories(plain);
  e2e::write_file(dir_.path() / "plain" / "README", "x");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    // `out` is searched for as a substring, so an empty one always matches; `err` must equal the
    // whole of standard error.
    std::string out, err;
  } cases[] = {
      {{"fresh"}, "n\n", 0, "Initialization cancelled.\n", ""},
      {{"."}, "\n\n", 1, "", "Error: No project name given\n\nCaused by:\n    standard input ended\n"},
      {{plain}, "", 0, "❌ No package.json found. Please run this command in a Node.js project directory.\n", ""},
      {{"-q", plain}, "", 0, "❌ No package.json found. Please run this command in a Node.js project directory.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " | " + c.input);
    const auto run = init(c.args, c.input);
    EXPECT_EQ(run.exit_code, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(fs::exists(log()));
  }
}

// The lock file's name picks the manager; its content is empty. The failing case still expects
// both calls, because the functions package comes first and the shim logs before it fails.
TEST_F(InitCommand, PackageManagersAndInstallOutcomes) {
  struct Case {
    std::string lock;
    e2e::EnvChanges env;
    int status;
    std::vector<std::string> calls;  // "{p}" stands for the project directory
    std::string err;
  } cases[] = {
      {"pnpm-lock.yaml", {}, 0, {"pnpm add @brisendal-labs/functions @ {p}/functions", "pnpm install @ {p}"}, ""},
      {"yarn.lock", {}, 0, {"yarn add @brisendal-labs/functions @ {p}/functions", "yarn install @ {p}"}, ""},
      {"package-lock.json", {{"SHIM_INSTALL_FAIL", "1"}}, 1,
       {"npm install @brisendal-labs/functions --save @ {p}/functions", "npm install @ {p}"},
       "Error: Failed to install dependencies: install broke\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    const fs::path p = work() / ("p-" + c.lock);
    write_kit_project(p);
    e2e::write_file(p / c.lock, "");
    const auto run = init({p.string()}, "", c.env);
    EXPECT_EQ(run.exit_code, c.status) << run.out << run.err;
    std::vector<std::string> expected;
    // `call` is a copy to edit. Each entry must hold `{p}`, or replace would throw; `yarn install
    // @ {p}` ends up with the path ending in p-yarn.lock.
    for (std::string call : c.calls) expected.push_back(call.replace(call.find("{p}"), 3, p.string()));
    EXPECT_EQ(calls(), expected);
    if (!c.err.empty()) {
      EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
      EXPECT_EQ(run.out.find("✨ Brisendal Runtime initialization complete!"), std::string::npos);
    }
  }
}

// A second run with --force sets the same entries again and adds nothing twice.
TEST_F(InitCommand, ForceTwiceAddsNothingTwice) {
  const fs::path p = work() / "app";
  write_kit_project(p);
  e2e::write_file(p / "vite.config.ts",
                  "import { sveltekit } from '@sveltejs/kit/vite';\nimport { defineConfig } from 'vite';\n\n"
                  "export default defineConfig({\n\tplugins: [sveltekit()]\n});\n");
  // ASSERT, because the snapshots below mean nothing unless the first run succeeded.
  ASSERT_EQ(init({"app", "--force", "--skip-install"}).exit_code, 0);
  const std::string package = e2e::read_file(p / "package.json");
  const std::string vite = e2e::read_file(p / "vite.config.ts");
  const std::string svelte = e2e::read_file(p / "svelte.config.js");
  // Discards the first run's records so that the later check covers the second run alone.
  calls();
  const auto again = init({"app", "--force", "--skip-install"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(e2e::read_file(p / "package.json"), package);
  EXPECT_EQ(e2e::read_file(p / "vite.config.ts"), vite);
  EXPECT_EQ(e2e::read_file(p / "svelte.config.js"), svelte);
  EXPECT_NE(again.out.find("   ✓ Functions directory already exists"), std::string::npos);
  // The functions directory is already there and --skip-install rules out the project's install,
  // so no tool is started.
  EXPECT_TRUE(calls().empty());
  const auto plain = init({"app"});
  EXPECT_NE(plain.out.find("✅ Project is already configured for Brisendal Runtime."), std::string::npos);
}

// The current generator passes the adapter in vite.config.ts: it is swapped there and no
// svelte.config.js (which the framework would ignore) is written.
TEST_F(InitCommand, AdapterSwappedInTheViteConfiguration) {
  const fs::path p = work() / "current";
  write_kit_project(p);
  e2e::write_file(p / "vite.config.ts",
                  "import adapter from '@sveltejs/adapter-auto';\nimport { sveltekit } from '@sveltejs/kit/vite';\n"
                  "import { defineConfig } from 'vite';\n\nexport default defineConfig({\n\tplugins: [\n\t\tsveltekit({\n"
                  "\t\t\tadapter: adapter()\n\t\t})\n\t]\n});");
  const auto run = init({"current", "--skip-install"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(fs::exists(p / "svelte.config.js"));
  const std::string vite = e2e::read_file(p / "vite.config.ts");
  EXPECT_NE(vite.find("import adapter from '@brisendal-labs/adapter-sveltekit';"), std::string::npos) << vite;
  EXPECT_NE(vite.find("import { brisendal } from '@brisendal-labs/vite-plugin';"), std::string::npos) << vite;
  // The plugin's import is added even though the run warns that the plugin itself could not be;
  // the warning leaves the exit status at 0.
  EXPECT_NE(run.out.find("   ⚠️  Could not automatically add Brisendal plugin to vite.config"), std::string::npos);
}

}  // namespace
