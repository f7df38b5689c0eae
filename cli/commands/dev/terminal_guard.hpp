// Taking over the terminal for the dashboard and giving it back on every way out: raw mode, the
// alternate screen and mouse capture on entry; on leaving, the saved terminal modes, the normal
// screen, mouse capture off and the cursor shown. While it is held, std::terminate and the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) give the terminal back before
// the previous handler or the signal's default action runs.
// Thread rule: one guard per process, entered and left from one task; restore_terminal_now may be
// called from any thread or signal handler.
#pragma once

#include <memory>
#include <unistd.h>

#include "common/error_value.hpp"
#include "common/result.hpp"

namespace brisendal::commands::dev {

using TerminalResult = common::Result<void, common::ErrorValue>;

class TerminalGuard {
 public:
  // Raw mode on `in_fd` (its modes are saved first), then the set-up sequences on `out_fd`.
  // Errors: "Failed to enable raw mode" (nothing changed), "Failed to set up the terminal" (the
  // terminal has been given back already). A second guard while one is held is refused.
  static common::Result<std::unique_ptr<TerminalGuard>, common::ErrorValue> enter(int in_fd = STDIN_FILENO,
                                                                                  int out_fd = STDOUT_FILENO);
  // Gives the terminal back if leave() has not, ignoring failures.
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // Saved modes back, alternate screen left and mouse capture off, cursor shown; the first failure
  // is the result (later steps are still tried, so the terminal is as usable as it can be).
  TerminalResult leave();

 private:
  TerminalGuard() = default;
};

// Gives a held terminal back at once (modes with tcsetattr, sequences with write), ignoring
// failures; does nothing when no guard holds it or it was given back already. Async-signal-safe.
void restore_terminal_now() noexcept;

}  // namespace brisendal::commands::dev
