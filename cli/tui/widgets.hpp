// The dashboard's content widgets: the loading screen, the services panel with its resource gauges
// and the log panel, each drawn from the App. They only read the App (the log panel also places the
// cursor while a search is typed). Thread rule: called by the screen renderer on the dev loop's
// task with the App's lock held.
#pragma once

#include <string_view>

#include "cli/terminal/frame.hpp"
#include "cli/terminal/text.hpp"
#include "cli/tui/app.hpp"

namespace brisendal::tui::widgets {

// The whole screen during start-up: title, logo, progress gauge, start-up lines and footer.
struct LoadingScreen {
  static void render(terminal::Frame& frame, const app::App& app);
};

// The services panel: the list of services, and the selected one's details, CPU and memory gauges.
struct ServiceDashboard {
  static void render(terminal::Frame& frame, const app::App& app, terminal::Rect area);
  // Uptimes as at `now`.
  static void render(terminal::Frame& frame, const app::App& app, terminal::Rect area,
                     services::Clock::time_point now);

  // One resource gauge titled " {title} ", labelled "{value:.1}{unit}", filled by value / max in
  // whole percents (limited to 0..100) with fine-grained blocks in `color`.
  static void render_resource_bar(terminal::Buffer& buf, terminal::Rect area, std::string_view title,
                                  Color color, std::string_view unit, double value, double max);
};

// The log panel: source tabs, the window of filtered log rows, and the search or status line.
struct LogViewer {
  static void render(terminal::Frame& frame, const app::App& app, terminal::Rect area);

  // One log row: optional "[timestamp] ", the level glyph, "[Source] " and the message (escape
  // sequences in it are left out).
  static terminal::Line log_row(const logger::LogEntry& entry, const app::App& app);

  // The rows [start, end) of `total` filtered entries shown in `visible` rows.
  struct Window {
    std::size_t start;
    std::size_t end;
  };
  static Window window(std::size_t total, std::size_t visible, bool follow, std::size_t scroll);
};

}  // namespace brisendal::tui::widgets
