// `brisendal build` end to end: the real binary runs the real `npm run build` of a fixture
// project (tests/fixtures/build_project), the real `npx` starting a stand-in functions tool that
// is installed into the project from its folder (no registry), and writes real V8 snapshots that
// `brisendal preview --snapshot` answers requests from (a snapshot belongs to the binary that made
// it).
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;

// Runs `brisendal build` as a child process on throwaway projects and judges it from outside: exit
// status, both output streams and the files left in .brisendal. The suite installs the functions
// tool once into a template; tests copy that with project(), or write a build directory by hand,
// and then start the binary. FIXTURE_BUILD and FIXTURE_FUNCTIONS, passed through the environment,
// choose how the fixture's build script and tool behave. Where a snapshot should work, a preview
// server is started on it and asked for one page, so the file is shown to be usable and not merely
// present.
const fs::path k_fixture = fs::path(FIXTURES_DIR) / "build_project";

// What build.js writes as manifest.json: the functions merge must leave it byte for byte.
const std::string k_built_manifest = e2e::read_file(k_fixture / "manifest.json");

// The reply carries the request's path, so a request for /x answers "built /x". That tells a test
// both that this bundle ran and that it handled the request just sent.
const std::string k_bundle =
    "function handleRequest(request) {\n"
    "  return new Response('built ' + new URL(request.url).pathname, { headers: { 'content-type': 'text/plain' } });\n"
    "}\n";

// npm and npx never ask the registry in these tests.
const e2e::EnvChanges k_offline = {{"npm_config_offline", "true"},
                                   {"npm_config_update_notifier", "false"},
                                   {"npm_config_fund", "false"},
                                   {"npm_config_audit", "false"}};

// Splits at newlines without adding an empty piece after a final one: "a\n\nb\n" gives "a", "",
// "b". Empty lines in the middle are kept because the expected output lists them as "". An empty
// text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // Without this break `at` would become npos + 1, which wraps to 0, and a text with no final
    // newline would be split from the top again without end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Whether `wanted` appear in `text` as whole lines in this order (other lines may come between:
// the banner, log lines and what children print to the terminal).
::testing::AssertionResult has_lines_in_order(const std::string& text, const std::vector<std::string>& wanted) {
  const auto lines = lines_of(text);
  // One greedy pass: an output line satisfies at most one wanted line, so a line wanted twice must
  // be printed twice. With {"", "A"} wanted and "", "x", "A" printed, `next` goes 1, 1, 2 and the
  // check passes.
  std::size_t next = 0;
  for (const auto& line : lines) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  // `next` is the first wanted line with no match. A line that was printed, but before its
  // predecessor, is reported here too.
  return ::testing::AssertionFailure() << "line not found in order: \"" << wanted[next] << "\"\nin:\n" << text;
}

// Leaves the entries of a finished framework build, so the command has no need to run npm. The
// manifest is the fixture's own, which lets tests compare it byte for byte afterwards, and
// SnapshotFiles counts exactly these three entries after a failure.
void write_build_dir(const fs::path& project, const std::string& bundle = k_bundle) {
  fs::create_directories(project / ".brisendal" / "static");
  e2e::write_file(project / ".brisendal" / "manifest.json", k_built_manifest);
  e2e::write_file(project / ".brisendal" / "server.js", bundle);
}

// One request through `brisendal preview --snapshot`: the status and the body.
std::pair<long, std::string> answer_from_snapshot(const fs::path& build_dir, const fs::path& snapshot,
                                                  const std::string& path) {
  // The snapshot path is passed separately from the build directory because --snapshot-output can
  // put the file elsewhere. The server is local to this call, so it is destroyed before the caller
  // removes the project.
  e2e::PreviewServer server(BRISENDAL_PATH, build_dir, {"--snapshot", "--snapshot-path", snapshot.string()});
  if (!server.ready()) {
    // ADD_FAILURE is used because gtest's ASSERT_ macros need a function returning void. The
    // status 0 returned next also fails the caller's comparison with 200.
    ADD_FAILURE() << "the preview did not start:\n" << server.output();
    return {0, ""};
  }
  const auto answer = e2e::http_request("GET", server.base() + path);
  return {answer.status, answer.body};
}

// Gives each test a temporary directory of its own and a quick way to an installed fixture.
// template_dir_ is shared by the whole suite, so tests must change only the copies that project()
// returns.
class BuildCommand : public ::testing::Test {
 protected:
  // The fixture with the functions tool installed, once for all tests; each test copies it.
  static void SetUpTestSuite() {
    template_dir_ = new e2e::TempDir("brisendal-build-template-");
    fs::copy(k_fixture, template_dir_->path() / "project", fs::copy_options::recursive);
    common::process::Command install;
    install.program = "npm";
    // The tool's path is relative, so it is found only because the working directory set below is
    // the copied project.
    install.args = {"install", "--offline", "--no-audit", "--no-fund", "./tools/functions"};
    install.cwd = template_dir_->path() / "project";
    install.env = k_offline;
    auto ran = common::process::run(install);
    // Two different failures: here npm could not be run at all, while the next check covers an npm
    // that ran and ended badly, when there is output to show.
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    ASSERT_TRUE(ran->status.success()) << ran->out << ran->err;
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }

  // A fresh copy of the installed fixture (the tool's links stay relative, so they still hold).
  fs::path project() {
    const fs::path p = dir_.path() / "project";
    // copy_symlinks keeps links as links. Without it the copy would follow them, and the links npm
    // made to the tool's folder would turn into separate files.
    fs::copy(template_dir_->path() / "project", p, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return p;
  }

  // Takes flags only: {"-q"} becomes `build <project> -q`. The offline settings are added to the
  // test's own variables, so a test need not repeat them.
  e2e::ProcessResult build(const fs::path& project, std::vector<std::string> args, e2e::EnvChanges env = {}) {
    args.insert(args.begin(), {"build", project.string()});
    env.insert(env.end(), k_offline.begin(), k_offline.end());
    return e2e::run_process(BRISENDAL_PATH, args, env);
  }

  // gtest constructs a new fixture object for each test, so this directory is new each time, while
  // the static template below lives on across tests.
  e2e::TempDir dir_{"brisendal-build-"};
  static e2e::TempDir* template_dir_;
};

e2e::TempDir* BuildCommand::template_dir_ = nullptr;

// The outcome over the states a project can be in: status, the command's lines in order, the
// lines it must not print, whether npm ran, and what else must hold afterwards.
struct OutcomeCase {
  std::string name;
  // Runs on the fresh copy before the build; null leaves the fixture as installed.
  std::function<void(const fs::path&)> setup;
  std::vector<std::string> args;
  e2e::EnvChanges env;
  int status;
  // Expected after the two lines of header(), in this order, with gaps allowed.
  std::vector<std::string> lines;
  // Compared with whole lines, so a longer line that merely contains one of these does not count.
  std::vector<std::string> absent;
  // Judged by whether a file named npm-ran exists in the project after the run.
  bool npm_ran;
  // Empty means the build must succeed, and standard error may then hold no "Error:".
  std::vector<std::string> causes;  // failures: the causes under "Failed to build application"
  // Called last, while the copy still exists; null when the columns above say enough.
  std::function<void(const fs::path&, const e2e::ProcessResult&)> check;
};

// Rows of failing builds use element 1 alone as a line that must be absent, so the order here
// matters. The leading "" could not be used that way: it would match the blank lines that are
// printed anyway.
const std::vector<std::string> k_closing = {"", "✨ Build complete!", "Run 'brisendal preview' to test your production build."};

std::vector<std::string> header(const fs::path& project, std::vector<std::string> more = {}) {
  std::vector<std::string> lines = {"📦 Building application...", "  Path: " + project.string()};
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Flattens groups of lines so that a row can mix shared blocks with its own: {{"a"}, {"", "b"}}
// becomes "a", "", "b".
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(BuildCommand, OutcomeOverProjectStates) {
  const std::vector<std::string> framework = {"", "No .brisendal directory found. Attempting framework build..."};
  const std::string still_none = "  Still no .brisendal directory after build attempt.";
  const std::vector<std::string> no_server = {
      "", "No server.js bundle found in .brisendal directory.",
      "Make sure your adapter is configured correctly (svelte.config.js uses @brisendal-labs/adapter-sveltekit).",
      "If you just added the adapter, run 'npm run build' first."};
  // The directory may stay empty: its presence is enough for the rows that expect a functions
  // build.
  auto add_functions = [](const fs::path& p) { fs::create_directories(p / "functions"); };

  // The rows go from a build directory that is already there, through framework builds that are
  // skipped, fail or yield nothing, to a run with every step on. After a failing build script the
  // command still looks for .brisendal, so that row expects both the exit status line and the
  // "Still no" line.
  const std::vector<OutcomeCase> cases = {
      {"build directory present: no framework build", [](const fs::path& p) { write_build_dir(p); }, {}, {}, 0,
       join({{"  Validation: disabled"}, k_closing}),
       {framework[1], "  V8 Snapshot: enabled"}, false, {}, nullptr},
      {"no package.json", [](const fs::path& p) { fs::remove(p / "package.json"); }, {"--adapter", "x y"}, {}, 1,
       join({{"  Adapter: x y", "  Validation: disabled"}, framework,
             {"  No package.json found; skipping framework build attempt", still_none}}),
       {"  Running npm run build (detected)", k_closing[1]}, false, {"No .brisendal build directory was produced"},
       nullptr},
      {"no build script",
       [](const fs::path& p) { e2e::write_file(p / "package.json", R"({"name":"x","scripts":{"compile":"node build.js"}})"); },
       {"--check"}, {}, 1,
       join({{"  Validation: enabled"}, framework,
             {"  No build script in package.json; run your framework build manually (e.g. npm run build)", still_none}}),
       {"  Running npm run build (detected)", "🔍 Validating build output..."}, false,
       {"No .brisendal build directory was produced"}, nullptr},
      {"failing build script", nullptr, {}, {{"FIXTURE_BUILD", "fail"}}, 1,
       join({framework, {"  Running npm run build (detected)", "  Framework build script exited with status exit status: 3",
                         still_none}}),
       {"  Framework build completed.", k_closing[1]}, true,
       {"The framework build (npm run build) failed", "exit status: 3"}, nullptr},
      {"build producing nothing", nullptr, {}, {{"FIXTURE_BUILD", "nothing"}}, 1,
       join({framework, {"  Running npm run build (detected)", "  Framework build completed.", still_none}}), {k_closing[1]},
       true, {"No .brisendal build directory was produced"}, nullptr},
      {"no server.js under --snapshot --check", nullptr, {"--snapshot", "--check"}, {{"FIXTURE_BUILD", "no-server"}}, 1,
       join({{"  Validation: enabled", "  V8 Snapshot: enabled"}, framework,
             {"  Framework build completed."}, no_server}),
       {"🚀 Creating V8 snapshot for faster cold starts...", "🔍 Validating build output...", k_closing[1]}, true,
       {"No server.js bundle in the .brisendal directory"},
       [](const fs::path& p, const e2e::ProcessResult&) { EXPECT_FALSE(fs::exists(p / ".brisendal" / "server.bin")); }},
      {"failing functions build", add_functions, {"--snapshot"}, {{"FIXTURE_FUNCTIONS", "fail"}}, 1,
       join({{"  Framework build completed.", "", "🔧 Building edge functions...",
              "Failed to build functions: functions exploded: hello.js: unexpected token", "",
              "", "🚀 Creating V8 snapshot for faster cold starts..."},
             {"", "V8 snapshot will provide 5-10x faster cold starts!"}}),
       {"  ✅ Functions integrated into manifest", k_closing[1]}, true, {"The functions build failed", "exit status: 1"},
       [](const fs::path& p, const e2e::ProcessResult&) {
         // A failed functions build must not touch the manifest, yet it does not stop the command:
         // the snapshot is still made, and the failure decides the exit status at the end.
         EXPECT_EQ(e2e::read_file(p / ".brisendal" / "manifest.json"), k_built_manifest);
         EXPECT_TRUE(fs::exists(p / ".brisendal" / "server.bin"));
       }},
      {"all good", add_functions, {"--snapshot", "--check"}, {}, 0,
       join({{"", "🔧 Building edge functions...", "built functions from build --dir functions --output .brisendal --production",
              "  ✅ Functions integrated into manifest", "", "🚀 Creating V8 snapshot for faster cold starts..."},
             {"", "V8 snapshot will provide 5-10x faster cold starts!", "", "🔍 Validating build output...",
              "  ✅ manifest.json found", "  ✅ static/ directory found", "  ✅ V8 snapshot found"},
             k_closing}),
       {"  ⚠️  No manifest.json found"}, true, {},
       [](const fs::path& p, const e2e::ProcessResult& run) {
         // The line holds the path of this copy, which is known only once the row runs, so it
         // cannot stand in the row's own list.
         EXPECT_TRUE(has_lines_in_order(run.out, {"  ✅ V8 snapshot created: " + (p / ".brisendal" / "server.bin").string()}));
         // Parsed instead of compared as text, since the merge has changed the file. The values
         // checked are those under "functions", where the tool's result is put.
         const auto manifest = common::Json::parse(e2e::read_file(p / ".brisendal" / "manifest.json"));
         EXPECT_EQ(manifest["functions"]["routes"][0]["path"], "/api/hello");
         EXPECT_EQ(manifest["functions"]["metadata"]["count"], 1);
         const auto [status, body] = answer_from_snapshot(p / ".brisendal", p / ".brisendal" / "server.bin", "/from-snapshot");
         EXPECT_EQ(status, 200);
         EXPECT_EQ(body, "built /from-snapshot");
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = project();
    if (c.setup) c.setup(p);
    const auto run = build(p, c.args, c.env);
    EXPECT_EQ(run.exit_code, c.status) << run.out << run.err;
    std::vector<std::string> wanted = header(p);
    wanted.insert(wanted.end(), c.lines.begin(), c.lines.end());
    EXPECT_TRUE(has_lines_in_order(run.out, wanted));
    for (const auto& line : lines_of(run.out)) {
      for (const auto& never : c.absent) EXPECT_NE(line, never);
    }
    EXPECT_EQ(fs::exists(p / "npm-ran"), c.npm_ran);
    if (c.causes.empty()) {
      // Standard error is searched and not required to be empty, since child processes may write
      // there as well.
      EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;
    } else {
      // A single cause is printed without a number; several are numbered from 0, the outermost
      // first. The failing build script gives "    0: The framework build (npm run build) failed"
      // and then "    1: exit status: 3".
      std::string report = "Error: Failed to build application\n\nCaused by:\n";
      if (c.causes.size() == 1) {
        report += "    " + c.causes[0] + "\n";
      } else {
        for (std::size_t i = 0; i < c.causes.size(); ++i) report += "    " + std::to_string(i) + ": " + c.causes[i] + "\n";
      }
      EXPECT_NE(run.err.find(report), std::string::npos) << run.err;
    }
    if (c.check) c.check(p, run);
    // project() uses the same path each time, and fs::copy fails on files that already exist, so
    // the copy must be gone before the next row.
    fs::remove_all(p);
  }
}

// Under -q the command prints none of its own lines and ends with the same status.
TEST_F(BuildCommand, QuietPrintsNothingOfItsOwnAndKeepsTheStatus) {
  struct Case {
    std::string functions_mode;
    int status;
  } cases[] = {{"ok", 0}, {"fail", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.functions_mode);
    const fs::path p = project();
    // With the build directory in place npm run build is not needed, which leaves the functions,
    // snapshot and validation steps as the ones to be kept silent.
    write_build_dir(p);
    fs::create_directories(p / "functions");
    const auto run = build(p, {"-q", "--snapshot", "--check"}, {{"FIXTURE_FUNCTIONS", c.functions_mode}});
    EXPECT_EQ(run.exit_code, c.status) << run.err;
    // Fragments are searched, not whole lines, so any trace fails. "built functions" is the tool's
    // own output, which -q must hold back as well.
    for (const char* own : {"📦", "🔧", "built functions", "Failed to build functions", "✅", "🚀", "📊", "🔍", "✨",
                            "Run 'brisendal preview'", "  Path:", "Web APIs initialized successfully"}) {
      EXPECT_EQ(run.out.find(own), std::string::npos) << own << " in:\n" << run.out;
    }
    // Expected in both rounds: -q changes what is printed and not what is done, and a failed
    // functions build does not prevent the snapshot.
    EXPECT_TRUE(fs::exists(p / ".brisendal" / "server.bin"));
    fs::remove_all(p);
  }
}

// A bundle whose top level allocates without end is stopped at a request's memory limit: the
// build fails naming the limit, and no server.bin is left behind.
TEST_F(BuildCommand, SnapshotOfABundlePastTheMemoryLimitFailsNamingIt) {
  const fs::path p = project();
  // The loop stands outside any function, so it runs while the snapshot is being made and not at a
  // request. Each round keeps 100000 numbers, about 800 KB at eight bytes each, so 128 MB is
  // passed in fewer than 170 rounds.
  write_build_dir(p, "const kept = [];\nfor (;;) kept.push(new Array(100000).fill(1.5));\n"
                     "function handleRequest() { return new Response('never'); }\n");
  const auto run = build(p, {"--snapshot", "--check"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.err.find("memory limit of 128 MB exceeded"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(p / ".brisendal" / "server.bin"));
  // Checks the temporary name too, so a partly written snapshot left under it would not go
  // unnoticed.
  EXPECT_FALSE(fs::exists(p / ".brisendal" / "server.bin.tmp"));
}

// The functions tool writes 1 MiB to standard error before it writes 1 MiB to standard output:
// both are read at once, so the build finishes and shows the tool's output.
TEST_F(BuildCommand, FunctionsToolFillingBothPipesFinishes) {
  const fs::path p = project();
  write_build_dir(p);
  fs::create_directories(p / "functions");
  const auto run = build(p, {}, {{"FIXTURE_FUNCTIONS", "flood"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // A pipe holds far less than 1 MiB (64 KiB by default on Linux), so a reader that drained
  // standard output first would leave the tool stuck writing standard error. The full run of x
  // followed directly by the tool's usual line shows that nothing was lost.
  EXPECT_NE(run.out.find(std::string(1024 * 1024, 'x') + "built functions from build"), std::string::npos);
  EXPECT_TRUE(has_lines_in_order(run.out, {"  ✅ Functions integrated into manifest", "✨ Build complete!"}));
}

// A tool that cannot be started is reported differently from one that ran and failed: the top line
// names the command, and the system's error is the cause. The manifest must stay as it was.
TEST_F(BuildCommand, FunctionsToolThatCannotStart) {
  const fs::path p = project();
  write_build_dir(p);
  fs::create_directories(p / "functions");
  // PATH is replaced by this one empty directory, so no npx can be found. The build directory
  // written above keeps npm from being needed first.
  const fs::path empty_bin = dir_.path() / "empty-bin";
  fs::create_directories(empty_bin);
  const auto run = build(p, {}, {{"PATH", empty_bin.string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Error: Failed to execute functions build command\n\nCaused by:\n    "
                         "No such file or directory (os error 2)\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(e2e::read_file(p / ".brisendal" / "manifest.json"), k_built_manifest);
}

// A checkout of the functions tool that belongs to the installation is run with node instead
// of npx: the binary is placed in a prefix of its own whose share/ holds the checkout.
TEST_F(BuildCommand, InstalledFunctionsCheckoutRunsWithNode) {
  const fs::path prefix = dir_.path() / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "brisendal" / "functions");
  std::error_code ec;
  // A hard link spares copying the binary but cannot cross file systems, hence the copy as a
  // fallback. Unlike a symlink it has no target to be resolved to, so the binary's own path lies
  // in the prefix.
  fs::create_hard_link(BRISENDAL_PATH, prefix / "bin" / "brisendal", ec);
  if (ec) fs::copy_file(BRISENDAL_PATH, prefix / "bin" / "brisendal");
  // "local" is a route that only this script writes, so finding it in the manifest shows that the
  // checkout ran and not the tool installed in the project. Its relative output path works only if
  // the command starts it in the project directory.
  e2e::write_file(prefix / "share" / "brisendal" / "functions" / "cli.js",
                  "require('fs').writeFileSync('.brisendal/functions.json', JSON.stringify({routes: ['local']}));\n"
                  "console.log('checkout ran with ' + process.argv.slice(2).join(' '));\n");
  const fs::path p = project();
  write_build_dir(p);
  fs::create_directories(p / "functions");
  e2e::EnvChanges env = k_offline;
  // Not through build(), which starts the binary at BRISENDAL_PATH and not the one in the prefix.
  const auto run = e2e::run_process((prefix / "bin" / "brisendal").string(), {"build", p.string()}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"checkout ran with build --dir functions --output .brisendal --production",
                "  ✅ Functions integrated into manifest"}));
  const auto manifest = common::Json::parse(e2e::read_file(p / ".brisendal" / "manifest.json"));
  EXPECT_EQ(manifest["functions"]["routes"], common::Json::array({"local"}));
}

// The project here is nothing but a hand-made build directory, with no package.json and no
// functions, so only the snapshot and validation steps have work to do.
TEST_F(BuildCommand, SnapshotFiles) {
  const fs::path abs = dir_.path() / "elsewhere" / "abs.bin";
  // Made beforehand because the command creates no missing parent directories, as the nodir/x.bin
  // row shows.
  fs::create_directories(abs.parent_path());
  struct Case {
    std::vector<std::string> args;
    std::string bundle;
    fs::path written;   // relative to the project, or absolute; empty when the command fails
    std::string error;  // the whole report on failure
  } cases[] = {
      {{}, k_bundle, ".brisendal/server.bin", ""},
      {{"--snapshot-output", "fast.bin"}, k_bundle, ".brisendal/fast.bin", ""},
      {{"--snapshot-output", abs.string()}, k_bundle, abs, ""},
      {{"--snapshot-output", "nodir/x.bin"}, k_bundle, "",
       "Error: Failed to save snapshot\n\nCaused by:\n    Failed to write snapshot file: No such file or directory\n"},
      {{}, "function handleRequest() {}\n// \xff\xfe\n", "",
       "Error: Failed to create V8 snapshot\n\nCaused by:\n    Failed to read bundle file: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.bundle : c.args.back());
    const fs::path p = dir_.path() / "snap";
    write_build_dir(p, c.bundle);
    std::vector<std::string> args = {"--snapshot", "--check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = build(p, args);
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      // A relative --snapshot-output counts from .brisendal, so fast.bin becomes
      // .brisendal/fast.bin under the project; an absolute path is used unchanged.
      const fs::path written = c.written.is_absolute() ? c.written : p / c.written;
      EXPECT_TRUE(has_lines_in_order(run.out, {"  ✅ V8 snapshot created: " + written.string(), "  ✅ V8 snapshot found"}));
      // ASSERT leaves the test here, since without the file there is nothing for the preview to
      // load.
      ASSERT_TRUE(fs::exists(written));
      const auto [status, body] = answer_from_snapshot(p / ".brisendal", written, "/x");
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, "built /x");
    } else {
      EXPECT_EQ(run.exit_code, 1);
      // The whole stream can be compared in these rows, because no npm or npx runs that could add
      // lines to it.
      EXPECT_EQ(run.err, c.error);
      // A partial or temporary snapshot under whatever name would make this count four.
      EXPECT_EQ(std::distance(fs::directory_iterator(p / ".brisendal"), fs::directory_iterator()), 3)
          << "only manifest.json, server.js and static/ are left";
    }
    fs::remove_all(p);
  }
}

}  // namespace
