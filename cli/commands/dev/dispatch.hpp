// What one key press and one AppCommand do to the dashboard: global keys, the action menu, the
// per-screen and per-focus keys, and the commands that stop, restart and start services and
// clear and export the log. Thread rule: both run on the dev loop with the App's lock held and
// never wait; the tasks they start run on the executor given.
#pragma once

#include "cli/tui/app.hpp"
#include "cli/tui/events.hpp"
#include "common/async/scheduler.hpp"

namespace brisendal::commands::dev {

// Applies one key press; sets `should_quit` for Ctrl+C and for "q" with nothing open.
void handle_key_event(tui::app::App& app, const tui::events::KeyEvent& key);

// Applies one command. Stop and restart signal only a child this process holds, as a process
// group (SIGTERM, then SIGKILL when it is still there after 5 s).
void handle_command(tui::app::App& app, tui::app::AppCommand command, common::async::Executor executor);

}  // namespace brisendal::commands::dev
