// Child processes on the asynchronous runtime: process groups, waiting without a thread, pipes
// read line by line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/wait_until.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "common/process.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

using common::async::Task;
using common::process::Command;
using common::process::Outputs;
using namespace std::chrono_literals;

// The script runs under "sh -c", so pipes, redirections and $! work in it. Capture is the default
// because lines_of reads the child's standard output; tests that read nothing pass Discard.
Command shell(const std::string& script, Outputs outputs = Outputs::Capture) {
  Command c;
  c.program = "sh";
  c.args = {"-c", script};
  c.outputs = outputs;
  return c;
}

// Reads the whole file once a line ending in "\n" is there (a pid written by a child).
std::string wait_for_line(const std::string& path) {
  // The deadline turns a child that never writes into a test failure instead of a hang, and
  // steady_clock is not moved by changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The shell creates the file empty before echo fills it, so only a trailing line feed shows
    // that the whole pid is there; anything less is read again 10 ms later.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(10ms);
  }
  // Empty text means the wait timed out; std::stoi in the caller then throws, which fails the
  // test.
  return "";
}

using common::testing::wait_until;

// True for a process that has been reaped and for one that is dead but still a zombie, since the
// test cannot reap a process that is not its own child.
bool process_gone(pid_t pid) {
  // A zombie still answers kill(); its state in /proc tells it apart.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the reliable mark. In "42 (sleep) Z 1" it is at index 9 and the state letter at index 11.
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

std::vector<std::string> lines_of(const std::string& script, std::size_t max_line) {
  common::async::SingleThreadScheduler rt;
  auto child = common::process::spawn(shell(script));
  EXPECT_TRUE(child.ok());
  std::vector<std::string> lines;
  // Output is read to its end before the wait: a child with more to write than the pipe holds
  // would block, and a wait placed first would never return. The callback may hold a reference to
  // lines because block_on returns only when the reading is over.
  rt.block_on(common::process::read_lines(child->take_stdout(), max_line,
                                          [&](std::string line) { lines.push_back(std::move(line)); }));
  EXPECT_TRUE(child->wait().ok());
  return lines;
}

TEST(ProcessLines, LinesArriveWithoutTerminatorsAndLongOnesAreCut) {
  const std::string long_line(20000, 'x');
  struct Case {
    std::string name;
    std::string script;
    // Bound in bytes of content, without the terminator: 20000 bytes at 8192 give pieces of 8192,
    // 8192 and 3616, while "abcd" with CRLF fits a bound of 4 whole. At 3, "ab" ends early because
    // the next character would need bytes 3 and 4.
    std::size_t max_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain and empty lines", "printf 'a\\n\\nb\\n'", 8192, {"a", "", "b"}},
      {"carriage return before the line feed", "printf 'a\\r\\nb\\r\\n'", 8192, {"a", "b"}},
      {"a lone carriage return stays", "printf 'a\\rb\\n'", 8192, {"a\rb"}},
      {"last line without terminator", "printf 'a\\nb'", 8192, {"a", "b"}},
      {"nothing at all", "true", 8192, {}},
      {"20 KB line cut at the bound", "head -c 20000 /dev/zero | tr '\\0' x; echo", 8192,
       {long_line.substr(0, 8192), long_line.substr(0, 8192), long_line.substr(0, 20000 - 16384)}},
      {"line of exactly the bound with CRLF", "printf 'abcd\\r\\nef\\n'", 4, {"abcd", "ef"}},
      // "é" is two bytes: a cut at 4 would split the second one.
      {"cut keeps characters whole", "printf 'ab\\303\\251\\303\\251\\n'", 3, {"ab", "\xC3\xA9", "\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.script, c.max_line), c.lines) << c.name;
}

// Pipes are close-on-exec: a second child started while the first one's pipe is open does not
// hold it, so the reader sees the end as soon as the first child is done.
TEST(ProcessLines, AnotherChildDoesNotKeepAPipeOpen) {
  common::async::SingleThreadScheduler rt;
  auto first = common::process::spawn(shell("echo one"));
  ASSERT_TRUE(first.ok());
  auto holder = common::process::spawn(shell("sleep 600", Outputs::Discard));
  ASSERT_TRUE(holder.ok());
  std::vector<std::string> lines;
  rt.block_on(common::process::read_lines(first->take_stdout(), 8192,
                                          [&](std::string line) { lines.push_back(std::move(line)); }));
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
  EXPECT_TRUE(first->wait().ok());
  // The holder would sleep for ten minutes, so it is killed before the wait. That wait is still
  // ok(), which speaks of the waiting and not of how the child ended.
  ASSERT_TRUE(holder->kill(SIGKILL).ok());
  EXPECT_TRUE(holder->wait().ok());
}

TEST(ProcessGroup, OneSignalReachesTheGrandchild) {
  common::testing::TempDir dir;
  // "&" makes the sleep a grandchild, $! is its pid, and the closing wait keeps the shell alive as
  // group leader until the signal comes.
  Command c = shell("sleep 600 & echo $! > " + dir.file("grandchild") + "; wait", Outputs::Discard);
  // The child leads a new group whose id is its own pid; otherwise both processes would stay in
  // the group of the test itself.
  c.own_group = true;
  auto child = common::process::spawn(c);
  ASSERT_TRUE(child.ok());
  const pid_t grandchild = std::stoi(wait_for_line(dir.file("grandchild")));
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  // The test process must be outside the group, or the SIGTERM below would end it too.
  EXPECT_NE(::getpgid(0), child->pid());
  EXPECT_TRUE(common::process::group_has_live_members(child->pid()));

  ASSERT_TRUE(child->kill_group(SIGTERM).ok());
  // The signal takes effect some time after kill_group returns, and the grandchild cannot be
  // waited for from here, so its end is polled.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal(), SIGTERM);
  // The grandchild may still be a zombie at this point, so dead members that nobody has reaped
  // must not count as live.
  EXPECT_FALSE(common::process::group_has_live_members(child->pid()));
  EXPECT_FALSE(child->kill_group(SIGTERM).ok());  // never a signal once the group id may be reused
}

TEST(ProcessGroup, ExitedWaitsWithoutReapingAndTryWaitReaps) {
  common::async::SingleThreadScheduler rt;
  auto child = common::process::spawn(shell("exit 3", Outputs::Discard));
  ASSERT_TRUE(child.ok());
  auto ended = rt.block_on(child->exited());
  ASSERT_TRUE(ended.ok());
  // Still unreaped: the zombie keeps the pid.
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  // exited() left the exit status uncollected, so try_wait can still fetch it; that reaps the
  // child, and the second call below has nothing left to report.
  auto status = child->try_wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->code(), 3);
  EXPECT_FALSE(child->try_wait().ok());
}

TEST(ProcessGroup, TryWaitOnARunningChildReapsNothing) {
  auto child = common::process::spawn(shell("sleep 600", Outputs::Discard));
  ASSERT_TRUE(child.ok());
  auto status = child->try_wait();
  // A running child is a success with an empty optional, which keeps "not yet" apart from a failed
  // call.
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->has_value());
  ASSERT_TRUE(child->kill(SIGKILL).ok());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
}

TEST(ProcessGroup, ExitedIsCancelledWithItsTask) {
  common::async::SingleThreadScheduler rt;
  auto child = common::process::spawn(shell("sleep 600", Outputs::Discard));
  ASSERT_TRUE(child.ok());
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = rt.block_on([&]() -> Task<bool> {
    // The operator ends with the side that finishes first and cancels the other; index 0 stands
    // for exited(), 1 for the timer. Against a sleep of 600 s the 50 ms timer wins, so the task
    // returns false.
    auto r = co_await (child->exited() || common::async::sleep_for(50ms));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(outcome);
  // Cancelling the wait must leave the child itself untouched: it can still be signalled and
  // reaped.
  ASSERT_TRUE(child->kill(SIGKILL).ok());
  EXPECT_TRUE(child->wait().ok());
}

// Each stream gets 1 MiB, far more than a pipe holds by default, so a child writing to pipes that
// nobody reads would block and never reach its echo.
TEST(ProcessOutputs, DiscardedOutputsNeverStallTheChild) {
  auto out = common::process::run(shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo done",
                                         Outputs::Discard));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->out, "");
}

}  // namespace
