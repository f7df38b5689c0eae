/*
 * Draws one frame by switching on the App's screen and handing over to one function for each mode.
 * The dashboard cuts the frame into four bands, fills them from top to bottom and then paints the
 * overlays over the result, so the order of the calls decides what stays visible. The current time
 * is read at most once per frame and passed down, which keeps the header and the services panel in
 * agreement. The boxes drawn here are bordered paragraphs, and the popups get their place from
 * centered_rect.
 */
#include "cli/tui/ui.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/terminal/layout.hpp"
#include "cli/terminal/widgets.hpp"
#include "cli/tui/widgets.hpp"

namespace brisendal::tui::ui {
namespace {

using namespace terminal;
using app::App;
using services::ServiceStatus;

// Sets only the line type and the border colour. Callers that want a title add it to the returned
// block afterwards.
Block block(BorderType type, Color border) {
  Block b;
  b.border_type = type;
  b.border_style = fg(border);
  return b;
}

void render_header(Frame& frame, const App& app, Rect area, services::Clock::time_point now) {
  // A start time later than `now` counts as zero. A negative duration would turn into a huge
  // number in the unsigned cast below.
  const auto elapsed = now > app.start_time ? now - app.start_time : services::Clock::duration::zero();
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  Paragraph header;
  header.alignment = Alignment::Center;
  header.block = block(BorderType::Rounded, Color::DarkGray);
  header.lines = {Line({
      Span("🌸 ", fg(Color::Magenta)),
      Span("Brisendal Runtime", fg(Color::White).bold()),
      Span(" │ "),
      Span("Dev Server", fg(Color::Cyan)),
      Span(" │ "),
      Span("Uptime: " + format_header_uptime(seconds), fg(Color::Green)),
      Span(" │ "),
      Span(fmt::format("{} Services", app.services.size()), fg(Color::Yellow)),
  })};
  frame.render_widget(header, area);
}

// The first three hints depend on whether the log panel has the focus; the ones after the divider
// are the same for both cases. These are only labels, so a change to the key handling has to be
// repeated here and in render_help.
void render_footer(Frame& frame, const App& app, Rect area) {
  const auto key = [](const char* text, Color c) { return Span(text, fg(c).bold()); };
  std::vector<Span> spans;
  if (app.focus == app::FocusArea::Logs) {
    spans = {key("[↑↓]", Color::Yellow), Span(" Scroll "), key("[f]", Color::Yellow), Span(" Follow "),
             key("[c]", Color::Blue), Span(" Clear ")};
  } else {
    spans = {key("[↑↓]", Color::Yellow), Span(" Navigate "), key("[Enter]", Color::Yellow), Span(" Actions "),
             key("[r]", Color::Green), Span(" Restart ")};
  }
  // The elements of an initializer list are const, so each is copied into `s` first, and that copy
  // is then moved into the vector.
  for (Span s : {Span("│ "), key("[Tab]", Color::Blue), Span(" Focus "), key("[h]", Color::Blue), Span(" Help "),
                 key("[q]", Color::Red), Span(" Quit ")}) {
    spans.push_back(std::move(s));
  }
  Paragraph footer;
  footer.alignment = Alignment::Center;
  footer.block = block(BorderType::Plain, Color::DarkGray);
  footer.lines = {Line(std::move(spans))};
  frame.render_widget(footer, area);
}

void render_help(Frame& frame) {
  // The 28 lines below and two border rows need 30 rows, which at 80 percent takes a frame of
  // about 38 rows.
  const Rect area = centered_rect(60, 80, frame.area());
  // Clears the area before the paragraph is drawn, so that the dashboard underneath does not show
  // through where the help has no text.
  frame.render_widget(Clear{}, area);
  const Style head = fg(Color::Cyan).underlined();
  Paragraph help;
  help.style = fg(Color::White);
  help.block = block(BorderType::Rounded, Color::Yellow);
  help.block->title = Line(" Help ");
  help.block->title_alignment = Alignment::Center;
  help.lines = {
      Line("Keyboard Shortcuts", fg(Color::Yellow).bold()),
      Line(),
      Line("Navigation", head),
      Line("  ↑/k     - Move up"),
      Line("  ↓/j     - Move down"),
      Line("  Tab     - Switch focus area"),
      Line("  1-4     - Switch log tabs"),
      Line(),
      Line("Service Control", head),
      Line("  r       - Restart selected service"),
      Line("  s       - Stop selected service"),
      Line("  Enter   - Show service details"),
      Line(),
      Line("Log Viewer", head),
      Line("  f       - Toggle follow mode"),
      Line("  c       - Clear logs"),
      Line("  /       - Search in logs"),
      Line("  t       - Toggle timestamps"),
      Line("  +/-     - Adjust log level filter"),
      Line("  PgUp    - Page up"),
      Line("  PgDn    - Page down"),
      Line("  Home    - Jump to beginning"),
      Line("  End     - Jump to end"),
      Line(),
      Line("General", head),
      Line("  h/?     - Show this help"),
      Line("  q       - Quit application"),
      Line("  Esc     - Close overlay"),
  };
  frame.render_widget(help, area);
}

void render_action_menu(Frame& frame, const App& app) {
  // Nothing is drawn without a valid selection. This also covers an empty service list, where even
  // index 0 is out of range, and it must come before the reference below is taken.
  if (app.selected_service >= app.services.size()) return;
  const services::ServiceInfo& service = app.services[app.selected_service];
  const Rect area = centered_rect(45, 25, frame.area());
  frame.render_widget(Clear{}, area);

  std::vector<std::pair<const char*, Color>> rows;
  // `selected_action` is an index into whichever list is chosen here, so the same number can mean
  // different entries: 1 is "Open in Browser" for a stopped service but "Stop Service" otherwise.
  // Adding or reordering rows changes what the later indexes stand for.
  if (app::action_menu_for_stopped(app)) {
    rows = {{"Start Service", Color::Green}, {"Open in Browser", Color::Blue}, {"Cancel", Color::Gray}};
  } else {
    rows = {{"Restart Service", Color::Green},
            {"Stop Service", Color::Red},
            {"Open in Browser", Color::Blue},
            {"Cancel", Color::Gray}};
  }
  Paragraph menu;
  menu.style = fg(Color::White);
  menu.block = block(BorderType::Rounded, Color::Yellow);
  menu.block->title = Line(fmt::format(" {} Actions ", services::kind_display_name(service.kind)));
  menu.block->title_alignment = Alignment::Center;
  menu.lines.emplace_back();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [label, color] = rows[i];
    // The marker and the blank prefix in the other branch are both three characters long, which
    // keeps the labels in line as the selection moves. An index past the last row marks nothing.
    if (i == app.selected_action) {
      menu.lines.push_back(
          Line({Span(" ▶ ", fg(Color::Yellow).bold()), Span(label, fg(color).with_bg(Color::DarkGray).bold())}));
    } else {
      menu.lines.push_back(Line({Span("   "), Span(label, fg(color))}));
    }
  }
  menu.lines.emplace_back();
  menu.lines.push_back(Line({Span("Use ", fg(Color::Gray)), Span("↑↓", fg(Color::Yellow).bold()),
                             Span(" to navigate, ", fg(Color::Gray)), Span("Enter", fg(Color::Yellow).bold()),
                             Span(" to select", fg(Color::Gray))}));
  frame.render_widget(menu, area);
}

void render_dashboard(Frame& frame, const App& app, services::Clock::time_point now) {
  // Header and footer need three rows each, one for text and two for borders. The fixed bands take
  // 21 rows together, so with the log panel's minimum of 20 the full layout needs 41.
  const auto rows = split(frame.area(), Direction::Vertical,
                          {Constraint::length(3), Constraint::length(15), Constraint::min(20), Constraint::length(3)});
  render_header(frame, app, rows[0], now);
  widgets::ServiceDashboard::render(frame, app, rows[1], now);
  widgets::LogViewer::render(frame, app, rows[2]);
  render_footer(frame, app, rows[3]);
  // The overlays come last because they overwrite cells the bands have already filled. If both
  // flags are set, the action menu lands on top of the help.
  if (app.show_help) render_help(frame);
  if (app.show_action_menu) render_action_menu(frame, app);
}

void render_error(Frame& frame, const App& app) {
  // The outer bands serve only as margins; the box goes into the middle 40 percent of the height
  // and keeps the full width.
  const auto rows = split(frame.area(), Direction::Vertical,
                          {Constraint::percentage(30), Constraint::percentage(40), Constraint::percentage(30)});
  Paragraph error;
  error.alignment = Alignment::Center;
  error.block = block(BorderType::Rounded, Color::Red);
  error.lines = {
      Line(),
      Line({Span("❌ ", fg(Color::Red)), Span("Error", fg(Color::Red).bold())}),
      Line(),
      Line(app.error_message.value_or("An unknown error occurred")),
      Line(),
      Line("Press [q] to quit or [r] to retry"),
  };
  frame.render_widget(error, rows[1]);
}

void render_shutting_down(Frame& frame) {
  Paragraph bye;
  bye.alignment = Alignment::Center;
  bye.block = block(BorderType::Rounded, Color::Magenta);
  bye.lines = {
      Line(),
      Line({Span("🌸 ", fg(Color::Magenta)), Span("Thank you for using Brisendal!", fg(Color::White))}),
      Line(),
      Line("Shutting down services..."),
      Line(),
  };
  frame.render_widget(bye, centered_rect(40, 20, frame.area()));
}

}  // namespace

// The width of two is a minimum, so long uptimes simply grow: 3599 gives "59:59", 3600 gives
// "01:00:00" and 360000 gives "100:00:00".
std::string format_header_uptime(std::uint64_t seconds) {
  if (seconds < 3600) return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect r) {
  // Above 100 the subtraction below would go negative and wrap to a large margin when cast to 16
  // bits.
  percent_x = std::min<std::uint16_t>(percent_x, 100);
  percent_y = std::min<std::uint16_t>(percent_y, 100);
  // The halving rounds down, so an odd percentage leaves the three parts one short of 100: a
  // height of 25 gives 37 + 25 + 37 = 99.
  const auto side_y = static_cast<std::uint16_t>((100 - percent_y) / 2);
  const auto side_x = static_cast<std::uint16_t>((100 - percent_x) / 2);
  const auto rows = split(r, Direction::Vertical,
                          {Constraint::percentage(side_y), Constraint::percentage(percent_y), Constraint::percentage(side_y)});
  // Only the middle row is cut into columns, so the middle column is centred in both directions.
  const auto columns = split(rows[1], Direction::Horizontal,
                             {Constraint::percentage(side_x), Constraint::percentage(percent_x), Constraint::percentage(side_x)});
  return columns[1];
}

void render(Frame& frame, const App& app) { render(frame, app, services::Clock::now()); }

// Only the dashboard uses `now`; the other screens show nothing here that depends on it.
void render(Frame& frame, const App& app, services::Clock::time_point now) {
  switch (app.screen) {
    case app::ScreenMode::Loading:
      widgets::LoadingScreen::render(frame, app);
      break;
    case app::ScreenMode::Dashboard:
      render_dashboard(frame, app, now);
      break;
    case app::ScreenMode::Error:
      render_error(frame, app);
      break;
    case app::ScreenMode::ShuttingDown:
      render_shutting_down(frame);
      break;
  }
}

}  // namespace brisendal::tui::ui
