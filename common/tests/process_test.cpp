/*
 * Starts real programs and compares their exit status, outputs and start errors with what is
 * expected. Most tests build a command with cmd or shell and run it to its end through run_ok,
 * which reports a failed start as a test failure. The start failure test calls run directly to
 * look at the error, and the signal test uses spawn because it needs a child that is still alive.
 * Common tools such as sh, printf, head and cat must be on the PATH.
 */
#include "common/process.hpp"

#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/env_guard.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

using common::process::Command;
using common::process::Input;
using common::process::Outputs;

// EXPECT_TRUE does not leave the function, so a value is needed after a failure too. The wait
// status 0xff00 holds exit code 255 in its second byte and no signal, so a caller's check for
// success fails as well.
common::process::Output run_ok(const Command& command) {
  auto r = common::process::run(command);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value()
                : common::process::Output{common::process::ExitStatus::from_wait_status(0xff00), "", ""};
}

Command cmd(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Command shell(const std::string& script) { return cmd("sh", {"-c", script}); }

TEST(Process, ExitStatusTexts) {
  // $$ is the pid of the shell itself, so the kill scripts end by a signal and have no exit code;
  // 255 is the largest code a process can exit with.
  struct Case {
    std::string script;
    bool success;
    std::string text;
  } cases[] = {
      {"exit 0", true, "exit status: 0"},
      {"exit 3", false, "exit status: 3"},
      {"exit 255", false, "exit status: 255"},
      {"kill -KILL $$", false, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto out = run_ok(shell(c.script));
    EXPECT_EQ(out.status.success(), c.success) << c.script;
    EXPECT_EQ(out.status.to_string(), c.text) << c.script;
  }
}

// A child that fills standard error before writing anything to standard output would stall
// forever on a reader that drains one pipe after the other.
TEST(Process, BothOutputsAreDrainedTogether) {
  // Standard error is filled before and after standard output, so draining either pipe to its end
  // first would stall. The two parts on standard error add up to 1048576 + 1048577 = 2097153
  // bytes.
  auto out = run_ok(shell("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; "
                          "head -c 1048577 /dev/zero >&2"));
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out.size(), 1048576u);
  EXPECT_EQ(out.err.size(), 2097153u);
}

TEST(Process, ArgumentsReachTheChildUnchangedAndNoShellReadsThem) {
  const std::vector<std::string> args = {"a b", "$HOME", "x;echo injected", "'q'", "", "*", "é\t\"\\"};
  // printf repeats its format until the arguments run out, so each one appears on its own line in
  // angle brackets and the empty one as "<>". A shell in between would expand $HOME and *, and run
  // the echo.
  Command c = cmd("printf", {"<%s>\\n"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto out = run_ok(c);
  std::string expected;
  for (const auto& a : args) expected += "<" + a + ">\n";
  EXPECT_EQ(out.out, expected);
}

TEST(Process, StandardInputIsEmptyUnlessInherited) {
  Command c = cmd("cat");
  // cat copies until its input ends, so it finishes at once here; with an inherited terminal it
  // would wait for typing.
  c.input = Input::Empty;
  auto out = run_ok(c);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out, "");
}

TEST(Process, WorkingDirectoryAndEnvironmentChanges) {
  common::testing::TempDir dir;
  // The variable is set in the parent so that the nullopt entry below has something to remove.
  common::testing::EnvGuard guard("BRISENDAL_PROCESS_TEST_GONE", std::string("still here"));
  // ${NAME-unset} gives "unset" only for a variable that does not exist, so removal is told apart
  // from an empty value.
  Command c = shell("pwd; echo \"$BRISENDAL_PROCESS_TEST_SET|${BRISENDAL_PROCESS_TEST_GONE-unset}\"");
  c.cwd = dir.path();
  c.env = {{"BRISENDAL_PROCESS_TEST_SET", "a=b c"}, {"BRISENDAL_PROCESS_TEST_GONE", std::nullopt}};
  auto out = run_ok(c);
  // The temporary path may contain symbolic links, which pwd in the child reports resolved;
  // canonical does the same for the expected side.
  EXPECT_EQ(out.out, std::filesystem::canonical(dir.path()).string() + "\na=b c|unset\n");
}

TEST(Process, StartFailuresCarryTheSystemText) {
  common::testing::TempDir dir;
  // This file exists but is not executable, which gives error 13 where a missing file gives error
  // 2.
  const std::string plain = dir.write("plain.txt", "not a program");
  Command in_missing_dir = cmd("true");
  // The program can be found here; it is the change of directory that fails, and it is expected as
  // a Start error with the same text as a missing program.
  in_missing_dir.cwd = dir.path() / "no-such-dir";
  struct Case {
    Command command;
    std::string text;
  } cases[] = {
      {cmd("brisendal-no-such-program-here"), "No such file or directory (os error 2)"},
      {cmd(dir.file("missing")), "No such file or directory (os error 2)"},
      {cmd(""), "No such file or directory (os error 2)"},
      {cmd(plain), "Permission denied (os error 13)"},
      {in_missing_dir, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = common::process::run(c.command);
    // ASSERT ends the test at an unexpected success, so error() below is not read from a result
    // that holds a value.
    ASSERT_FALSE(r.ok()) << c.command.program;
    EXPECT_EQ(r.error().step, common::process::ProcessError::Step::Start);
    EXPECT_EQ(r.error().to_string(), c.text) << c.command.program;
  }
}

TEST(Process, SpawnedChildCanBeSignalledAndWaitedOnce) {
  Command sleeper = cmd("sleep", {"600"});
  sleeper.outputs = Outputs::Inherit;
  auto child = common::process::spawn(sleeper);
  ASSERT_TRUE(child.ok());
  EXPECT_GT(child->pid(), 0);
  ASSERT_TRUE(child->kill(SIGTERM).ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal(), SIGTERM);
  // A child ended by a signal has no exit code, so code() must be empty and not 0.
  EXPECT_FALSE(status->code().has_value());
  EXPECT_FALSE(child->kill(SIGTERM).ok());  // never a signal to a reused process id
  EXPECT_FALSE(child->wait().ok());
}

TEST(Process, FindProgramSkipsWhatCannotRun) {
  common::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  // Directories usually carry execute permission, so a check of that bit alone would take this one
  // for a program.
  std::filesystem::create_directories(dir.path() / "c" / "tool");
  const std::string not_executable = dir.write("a/tool", "#!/bin/sh\n");
  const std::string executable = dir.write("b/tool", "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  ::chmod(executable.c_str(), 0755);
  // The search goes c, a, b: c/tool is a directory and a/tool has mode 0644, so b/tool is the
  // first that can run.
  common::testing::EnvGuard path("PATH", dir.file("c") + ":" + dir.file("a") + ":" + dir.file("b"));
  EXPECT_EQ(common::process::find_program("tool"), std::filesystem::path(executable));
  EXPECT_EQ(common::process::find_program("absent"), std::nullopt);
  EXPECT_EQ(common::process::find_program("b/tool"), std::nullopt);
  // An empty name joined to a PATH entry would be the directory itself, so it must find nothing.
  EXPECT_EQ(common::process::find_program(""), std::nullopt);
}

}  // namespace
