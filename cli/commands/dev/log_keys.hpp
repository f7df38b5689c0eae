// The keys of the dashboard's log view: scrolling, following, the level filter and the search
// line. Thread rule: runs under the App's lock.
#pragma once

#include "cli/tui/app.hpp"
#include "cli/tui/events.hpp"

namespace brisendal::commands::dev {

// Applies one key (its code only, no modifiers) to the log view; unknown keys do nothing.
void handle_log_keys(tui::app::App& app, tui::events::KeyCode key);

}  // namespace brisendal::commands::dev
