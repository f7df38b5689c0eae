// The terminal guard on a real pseudo-terminal: raw mode and the set-up sequences on entry, the
// saved modes and the leaving sequences on every way out (leave, the guard's end, a fatal signal,
// std::terminate), and refusals that change nothing.
#include "cli/commands/dev/terminal_guard.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <functional>
#include <string>

namespace brisendal::commands::dev {
namespace {

class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::tcgetattr(slave_, &initial_);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int slave() const { return slave_; }
  // Everything written to the terminal so far.
  std::string drain() {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      char chunk[1024];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
  termios modes() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return now;
  }
  bool back_to_initial() const {
    const termios now = modes();
    return now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag && now.c_cflag == initial_.c_cflag &&
           now.c_lflag == initial_.c_lflag;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
};

// What a terminal must receive: the alternate screen (1049), then mouse reports for presses (1000),
// drags (1002) and motion (1003) in the urxvt (1015) and SGR (1006) encodings; on leaving, the
// same modes off in reverse order, the normal screen and the cursor shown again (25).
const std::string kEnter = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
const std::string kLeave = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h";

TEST(TerminalGuard, TakesRawModeAndGivesEverythingBackOnce) {
  Pty pty;
  {
    auto guard = TerminalGuard::enter(pty.slave(), pty.slave());
    ASSERT_TRUE(guard.ok()) << guard.error().debug();
    const termios raw = pty.modes();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(pty.drain(), kEnter);

    // A second guard while this one holds the terminal changes nothing.
    auto second = TerminalGuard::enter(pty.slave(), pty.slave());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "Failed to enable raw mode");
    EXPECT_EQ(pty.drain(), "");

    ASSERT_TRUE((*guard)->leave().ok());
    EXPECT_TRUE(pty.back_to_initial());
    EXPECT_EQ(pty.drain(), kLeave);
    // Leaving again, and the guard's end, write nothing more.
    ASSERT_TRUE((*guard)->leave().ok());
  }
  EXPECT_EQ(pty.drain(), "");

  // Without leave(), the guard's end gives the terminal back; a new guard can be taken after it.
  {
    auto guard = TerminalGuard::enter(pty.slave(), pty.slave());
    ASSERT_TRUE(guard.ok()) << guard.error().debug();
  }
  EXPECT_TRUE(pty.back_to_initial());
  EXPECT_EQ(pty.drain(), kEnter + kLeave);
}

TEST(TerminalGuard, SomethingThatIsNoTerminalIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = TerminalGuard::enter(fds[0], fds[1]);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().message(), "Failed to enable raw mode");
  ::close(fds[1]);
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);  // nothing was written
  ::close(fds[0]);
  // The refusal left nothing held.
  Pty pty;
  auto later = TerminalGuard::enter(pty.slave(), pty.slave());
  EXPECT_TRUE(later.ok());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
[[noreturn]] void throw_through_noexcept() noexcept { throw std::runtime_error("escaped"); }
#pragma GCC diagnostic pop

// Runs `end` in a child that holds the terminal; the child's fate (raw wait status) and its
// standard error.
std::pair<int, std::string> end_child_holding(const Pty& pty, const std::function<void()>& end) {
  int err[2];
  if (::pipe(err) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    auto guard = TerminalGuard::enter(pty.slave(), pty.slave());
    if (!guard.ok()) std::_Exit(3);
    end();
    std::_Exit(4);
  }
  ::close(err[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, text};
}

TEST(TerminalGuard, FatalEndsGiveTheTerminalBackBeforeTheyRunTheirCourse) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer installs its own handlers for fatal signals and ends the process with
  // its own status, so what runs after ours cannot be observed there.
  GTEST_SKIP() << "fatal signals are taken over by the thread sanitizer";
#endif
  struct Row {
    const char* name;
    std::function<void()> end;
    int signal;
    const char* message;  // on standard error from the handler that ran after ours
  };
  const Row rows[] = {
      {"segmentation fault", [] { std::raise(SIGSEGV); }, SIGSEGV, ""},
      {"abort", [] { std::abort(); }, SIGABRT, ""},
      {"exception through noexcept", [] { throw_through_noexcept(); }, SIGABRT, "escaped"},
      {"std::terminate", [] { std::terminate(); }, SIGABRT, "terminate called"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pty pty;
    const auto [status, err] = end_child_holding(pty, row.end);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), row.signal);
    EXPECT_NE(err.find(row.message), std::string::npos) << err;
    EXPECT_TRUE(pty.back_to_initial());
    EXPECT_EQ(pty.drain(), kEnter + kLeave);
  }
}

}  // namespace
}  // namespace brisendal::commands::dev
