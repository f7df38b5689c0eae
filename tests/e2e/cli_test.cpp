// The brisendal binary's command line and entry: help and version, refusals with status 2, a
// failing command with status 1, the banner and emoji under LANG, quiet and debug output.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace {

// Starts the real binary with many command lines and checks the exit status and both output
// streams as a shell would see them. Most tests go through brisendal(), which fixes LANG, NO_COLOR
// and TERM so that results do not depend on the terminal the tests run in, and lets a test put its
// own values on top. The rule and the about text are the parts of the banner, used to find it or
// to rebuild the full expected output. run_with_gone_reader starts the process itself, because it
// has to hand over a pipe that is already broken.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 50; ++i) r += "\u2501";
  return r;
}();
const std::string kAbout = "High-performance edge runtime for modern web frameworks";

// std::nullopt removes a variable. The caller's changes come after the defaults, so for a name in
// both lists the later entry has to win: the LANG tests rely on this.
e2e::ProcessResult brisendal(const std::vector<std::string>& args, const e2e::EnvChanges& env = {}) {
  e2e::EnvChanges all = {{"LANG", "C.UTF-8"}, {"NO_COLOR", std::nullopt}, {"TERM", "xterm"}};
  all.insert(all.end(), env.begin(), env.end());
  return e2e::run_process(BRISENDAL_PATH, args, all);
}

TEST(Cli, HelpListsEveryCommand) {
  const auto run = brisendal({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const char* lines[] = {
      "dev", "Start development server with hot reload",
      "build", "Build application for production",
      "preview", "Preview production build locally",
      "deploy", "Deploy to production (placeholder)",
      "init", "Initialize Brisendal in an existing project",
      "platform", "Manage platform services",
      "update", "Update the Brisendal CLI binary to the latest or specified version",
      "-q,--quiet", "Suppress output",
      "--debug", "Enable debug logging",
  };
  // The array holds pairs, a name and then its description, so it must have an even length. The
  // two spaces in front of the name ask for it as an entry of its own; "dev" alone would also be
  // found inside "development".
  for (std::size_t i = 0; i < std::size(lines); i += 2) {
    EXPECT_NE(run.out.find(std::string("  ") + lines[i]), std::string::npos) << lines[i];
    EXPECT_NE(run.out.find(lines[i + 1]), std::string::npos) << lines[i + 1];
  }
  EXPECT_NE(run.out.find(kAbout), std::string::npos);

  const auto platform = brisendal({"platform", "--help"});
  EXPECT_EQ(platform.exit_code, 0);
  for (const char* about : {"Show platform service status", "Browse KV store interactively",
                            "Browse database collections"}) {
    EXPECT_NE(platform.out.find(about), std::string::npos) << about;
  }
}

TEST(Cli, VersionAtTheTopLevelOnly) {
  for (const char* flag : {"-V", "--version"}) {
    const auto run = brisendal({flag});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "brisendal " BRISENDAL_VERSION "\n");
  }
  // After a subcommand the flag is a usage error, and standard output stays empty, so a script
  // cannot take anything there for a version.
  const auto after = brisendal({"dev", "--version"});
  EXPECT_EQ(after.exit_code, 2);
  EXPECT_EQ(after.out, "");
}

TEST(Cli, NothingGivenShowsHelpOnStandardError) {
  // Both lines merely lack a command, so they get the usage text and status 2 without an "error:"
  // line. The first element names its type because a bare {} would give the loop nothing to deduce
  // it from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"platform"}}) {
    const auto run = brisendal(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: brisendal"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("error:"), std::string::npos) << run.err;
  }
}

TEST(Cli, RefusedLinesEndWithStatus2AndNoBanner) {
  // -q alone is refused with an error, unlike an empty line. 70000 is above 65535, the largest
  // port. A parser that guesses the base would read 0x10 as 16 and 010 as 8, and strtol would skip
  // the space in " 7". "caf\xc3" breaks off inside a two-byte UTF-8 character.
  const std::vector<std::string> cases[] = {
      {"-q"},
      {"update", "1.2.3"},
      {"preview", "--port", "70000"},
      {"preview", "--max-rps", "-1"},
      {"preview", "--timeout", "0x10"},
      {"preview", "--timeout", "010"},
      {"preview", "--port", " 7"},
      {"dev", ""},
      {"init", "caf\xc3"},
      {"platform", "kv", "--nosuch"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto run = brisendal(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("error: "), std::string::npos) << run.err;
  }
}

TEST(Cli, FailingCommandEndsWithStatus1AndTheErrorReport) {
  e2e::TempDir dir("brisendal-cli-");
  // -q silences the command's own output but not its error report.
  const auto run = brisendal({"preview", "-q", (dir.path() / "missing").string()});
  EXPECT_EQ(run.exit_code, 1);
  // rfind from position 0 matches only at the very start, so nothing may come before the report.
  EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
}

TEST(Cli, BannerAndEmojiFollowLang) {
  struct Case {
    std::optional<std::string> lang;
    bool emoji;
  };
  // "UTF-8" counts in either case but needs its hyphen: C.utf-8 turns emoji on, en_US.utf8 does
  // not.
  const Case cases[] = {{std::nullopt, false}, {"C", false},         {"en_US.UTF-8", true},
                        {"C.utf-8", true},     {"en_US.utf8", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("(unset)"));
    const auto run = brisendal({"deploy", "-e", "staging", "--dry-run"}, {{"LANG", c.lang}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    // Only the leading symbol follows LANG. The plain form keeps one space in its place, and the
    // rule is the same in both.
    const std::string banner = "\n" + kRule + "\n" + (c.emoji ? "🌸  " : " ") + "Brisendal Runtime\n" +
                               kAbout + "\n" + kRule + "\n\n";
    const std::string deploy = std::string(c.emoji ? "✨  " : " ") +
                               "Deploy command coming soon!\n  Environment: staging\n  Dry run: true\n";
    // Standard output is a pipe: no escape codes, and the info filter writes no line of its own here.
    EXPECT_EQ(run.out, banner + deploy);
  }
}

TEST(Cli, DeployReportsTheEnvironmentAsGiven) {
  // An empty -e value is kept as given and is not replaced by the default, production.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"deploy"}, "  Environment: production\n  Dry run: false\n"},
      {{"deploy", "-e", ""}, "  Environment: \n  Dry run: false\n"},
      {{"deploy", "--environment", "staging", "--dry-run"}, "  Environment: staging\n  Dry run: true\n"},
  };
  for (const auto& [args, lines] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto run = brisendal(args, {{"LANG", "C"}});
    EXPECT_EQ(run.exit_code, 0);
    const std::string expected = " Deploy command coming soon!\n" + lines;
    // Only the end is compared, as the banner comes before it. The size is checked first because
    // the subtraction below would wrap for a shorter output and substr would throw.
    ASSERT_GE(run.out.size(), expected.size());
    EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected);
  }
}

TEST(Cli, QuietPrintsNothingOfItsOwn) {
  // The quiet flag works before the command name as well as after it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "deploy"}, {"deploy", "--quiet", "-e", "x"}}) {
    const auto run = brisendal(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(Cli, DebugWritesTheProgramsDebugLines) {
  // With -q: debug lines but no banner and no deploy lines.
  const auto quiet = brisendal({"--debug", "-q", "deploy"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out.find(kRule), std::string::npos);
  EXPECT_NE(quiet.out.find("brisendal: running the deploy command"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("Deploy command coming soon!"), std::string::npos);

  // Without -q: the banner comes first, then the debug line and the command's own lines.
  const auto loud = brisendal({"deploy", "--debug"});
  const auto banner_at = loud.out.find(kRule);
  const auto debug_at = loud.out.find("running the deploy command");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // debug line would otherwise count as coming after the banner.
  ASSERT_NE(banner_at, std::string::npos);
  ASSERT_NE(debug_at, std::string::npos);
  EXPECT_LT(banner_at, debug_at);
  EXPECT_LT(debug_at, loud.out.find("Deploy command coming soon!"));

  // No flag: the info filter leaves debug lines out, whatever the environment says.
  const auto plain = brisendal({"deploy"}, {{"SPDLOG_LEVEL", "debug"}, {"RUST_LOG", "debug"}});
  EXPECT_EQ(plain.out.find("running the deploy command"), std::string::npos);
}

// Runs brisendal with `fd` (1 or 2) on a pipe whose reader is already gone; returns the raw
// wait status.
int run_with_gone_reader(const std::vector<std::string>& args, int fd) {
  // The read end is closed before the child exists, so even its first write meets a broken pipe;
  // closing it later would be a race.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  ::close(pipe_fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
  // The other stream goes to /dev/null, so only `fd` can fail.
  posix_spawn_file_actions_addopen(&actions, fd == 1 ? 2 : 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text = {BRISENDAL_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, which must therefore be complete by now and
  // outlive the spawn. posix_spawn needs the null pointer at the end.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, BRISENDAL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // On Linux -1 does not read as a normal exit, so the caller's WIFEXITED check fails for it.
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Cli, GoneReaderLeavesTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int fd;
    int status;
  };
  // Each row breaks the stream that its command writes to: standard error for the two failures,
  // standard output for the help.
  const Case cases[] = {
      {{"preview", "-q", "/nonexistent/build"}, 2, 1},  // the error report
      {{"--nosuch"}, 2, 2},                            // a usage error
      {{"--help"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const int status = run_with_gone_reader(c.args, c.fd);
    // A process killed by SIGPIPE would have no exit status, so this must hold before WEXITSTATUS
    // means anything.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

}  // namespace
