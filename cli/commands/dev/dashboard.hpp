// The dev command's dashboard mode: takes over the terminal, starts the service supervisor, the
// metrics sampler and the terminal event source, then draws and applies keys and messages until
// the user quits (or SIGTERM, SIGHUP, SIGINT or SIGQUIT arrives); then it shows the shutting-down
// screen, stops every service process and gives the terminal back.
// Thread rule: run_dashboard is awaited once; its loop runs on a strand of the caller's executor
// and is the only task that draws.
#pragma once

#include <atomic>
#include <cstddef>
#include <random>

#include "cli/commands/dev/dev.hpp"
#include "cli/commands/dev/progress.hpp"
#include "cli/commands/dev/terminal_guard.hpp"
#include "cli/terminal/terminal.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/events.hpp"
#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/scheduler.hpp"

namespace brisendal::commands::dev {

// Errors: the terminal guard's, the event source's, a frame that cannot be drawn, or the
// terminal not given back; in every case after the services were stopped and the terminal was
// given back as far as it could be.
CommandTask run_dashboard(DevArgs args);

// Gives the terminal back: raw mode off, normal screen, mouse capture off, cursor shown. The
// first failure is the result.
TerminalResult cleanup_terminal(TerminalGuard& terminal);

// What the loop reads: the terminal's events and the four channels the supervisor sends on.
struct DashboardInbox {
  tui::events::EventHandler& events;
  common::async::UnboundedReceiver<tui::logger::LogEntry>& logs;
  common::async::UnboundedReceiver<tui::app::AppCommand>& commands;
  common::async::UnboundedReceiver<ProgressUpdate>& progress;
  common::async::UnboundedReceiver<tui::services::ServiceInfo>& services;
};

// A request to quit from outside the keyboard (a termination signal): seen at the end of every
// pass, and it wakes a loop that waits. Thread rule: request() from any thread.
struct QuitRequest {
  common::async::Notify wake;
  std::atomic<bool> requested{false};
  void request() {
    requested.store(true);
    wake.notify_one();
  }
};

// Most messages one pass applies before it draws: a source that never runs dry still leaves room
// for frames.
inline constexpr std::size_t kMaxMessagesPerPass = 4096;

// The dashboard loop: one frame per pass, then everything that has arrived (up to
// kMaxMessagesPerPass), one message per source in turn from a random first source, or, when
// nothing has, the first message of any source. Each source is read by a task of its own, so no
// message is lost to a wait that another source won. Commands start their tasks on `executor`.
// Ends when a key set `should_quit` or a quit was requested (success), or when a frame cannot be
// drawn (that error). Runs on a strand.
common::async::Task<common::Result<void, common::ErrorValue>> dashboard_loop(tui::app::AppHandle app,
                                                                             tui::terminal::Terminal& terminal,
                                                                             DashboardInbox inbox,
                                                                             QuitRequest& quit,
                                                                             std::minstd_rand& random,
                                                                             common::async::Executor executor);

}  // namespace brisendal::commands::dev
