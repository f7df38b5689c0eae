#include "cli/commands/dev/terminal_guard.hpp"

#include <termios.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

namespace brisendal::commands::dev {

namespace {

// Alternate screen, then mouse reports for presses, drags and motion in the SGR encoding.
constexpr char kEnterSequences[] = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
// Mouse reports off, normal screen, cursor shown.
constexpr char kLeaveSequences[] = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h";

using common::Err;
using common::ErrorValue;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// What a signal handler needs, written before `held` turns true and not changed while it is.
struct Saved {
  int in_fd = -1;
  int out_fd = -1;
  termios modes{};
  struct sigaction previous[kFatalCount]{};
  std::terminate_handler previous_terminate = nullptr;
};
Saved saved;
// True while the terminal is ours to give back; whoever turns it false does the giving back.
std::atomic<bool> held{false};
// True while a guard object exists (handlers installed).
std::atomic<bool> guard_exists{false};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ErrorValue os_error(const char* what, int error) { return ErrorValue(what, ErrorValue(std::strerror(error))); }

void on_fatal_signal(int number) {
  restore_terminal_now();
  // The previous disposition (usually the default action) handles the signal once this returns:
  // it is blocked while the handler runs and delivered again at once.
  for (std::size_t i = 0; i < kFatalCount; ++i) {
    if (kFatalSignals[i] == number) ::sigaction(number, &saved.previous[i], nullptr);
  }
  ::raise(number);
}

[[noreturn]] void on_terminate() {
  restore_terminal_now();
  if (saved.previous_terminate != nullptr) saved.previous_terminate();
  std::abort();
}

void install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < kFatalCount; ++i) ::sigaction(kFatalSignals[i], &action, &saved.previous[i]);
  saved.previous_terminate = std::set_terminate(on_terminate);
}

void remove_handlers() {
  for (std::size_t i = 0; i < kFatalCount; ++i) ::sigaction(kFatalSignals[i], &saved.previous[i], nullptr);
  std::set_terminate(saved.previous_terminate);
}

}  // namespace

void restore_terminal_now() noexcept {
  if (!held.exchange(false)) return;
  ::tcsetattr(saved.in_fd, TCSANOW, &saved.modes);
  write_all(saved.out_fd, kLeaveSequences, sizeof kLeaveSequences - 1);
}

common::Result<std::unique_ptr<TerminalGuard>, ErrorValue> TerminalGuard::enter(int in_fd, int out_fd) {
  if (guard_exists.exchange(true)) return Err(ErrorValue("Failed to enable raw mode", ErrorValue("the terminal is taken already")));
  termios modes{};
  if (::tcgetattr(in_fd, &modes) != 0) {
    const int error = errno;
    guard_exists = false;
    return Err(os_error("Failed to enable raw mode", error));
  }
  saved.in_fd = in_fd;
  saved.out_fd = out_fd;
  saved.modes = modes;
  install_handlers();
  std::unique_ptr<TerminalGuard> guard(new TerminalGuard());

  termios raw = modes;
  ::cfmakeraw(&raw);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    const int error = errno;
    return Err(os_error("Failed to enable raw mode", error));  // the guard puts the handlers back
  }
  held = true;
  if (!write_all(out_fd, kEnterSequences, sizeof kEnterSequences - 1)) {
    const int error = errno;
    restore_terminal_now();
    return Err(os_error("Failed to set up the terminal", error));
  }
  return guard;
}

TerminalGuard::~TerminalGuard() {
  restore_terminal_now();
  remove_handlers();
  guard_exists = false;
}

TerminalResult TerminalGuard::leave() {
  if (!held.exchange(false)) return TerminalResult{};
  std::optional<ErrorValue> first;
  if (::tcsetattr(saved.in_fd, TCSANOW, &saved.modes) != 0) first = os_error("Failed to disable raw mode", errno);
  if (!write_all(saved.out_fd, kLeaveSequences, sizeof kLeaveSequences - 1) && !first) {
    first = os_error("Failed to restore the screen", errno);
  }
  if (first) return Err(std::move(*first));
  return TerminalResult{};
}

}  // namespace brisendal::commands::dev
