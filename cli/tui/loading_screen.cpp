/*
 * Draws the start-up screen from top to bottom: a title, a logo, a gauge for the current step, a
 * panel of start-up lines and a footer with key hints. Each call reads the loading progress and
 * the start-up lines from the app and builds its widgets anew, so nothing is kept between frames.
 * The log panel picks as many lines as fit its area and colours each one by the words found in it.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "cli/terminal/layout.hpp"
#include "cli/terminal/widgets.hpp"
#include "cli/tui/widgets.hpp"

namespace brisendal::tui::widgets {
namespace {

using namespace terminal;

constexpr const char* kLogo[] = {
    "    ╭──────────────────────────────╮",
    "    │    ▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄     │",
    "    │    ████████████████████████    │",
    "    │    ▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀     │",
    "    ╰──────────────────────────────╯",
};

// Colour of a start-up line by what it says: errors red, warnings yellow, successes green.
Color startup_line_color(std::string_view line) {
  // The tests run from worst to best, so a line holding both "ERROR" and "✓" is red. The match is
  // case-sensitive and may fall anywhere in the line: "error" in lower case stays gray.
  if (line.find("ERROR") != std::string_view::npos) return Color::Red;
  if (line.find("WARN") != std::string_view::npos) return Color::Yellow;
  if (line.find("✓") != std::string_view::npos || line.find("✅") != std::string_view::npos) return Color::Green;
  return Color::Gray;
}

Block rounded_block() {
  Block b;
  b.rounded();
  return b;
}

}  // namespace

void LoadingScreen::render(Frame& frame, const app::App& app) {
  // The indices of `rows` below follow the order of these constraints. The fixed areas take 3 + 7
  // + 4 + 3 = 17 rows and the log panel asks for at least 10 of the rest.
  const auto rows = split(frame.area(), Direction::Vertical,
                          {Constraint::length(3), Constraint::length(7), Constraint::length(4),
                           Constraint::min(10), Constraint::length(3)});
  const app::LoadingProgress& progress = app.loading_progress;

  Paragraph title;
  title.alignment = Alignment::Center;
  title.lines = {Line({Span("🌸 ", fg(Color::Magenta)), Span("Brisendal Runtime", fg(Color::White).bold()),
                       Span(" - Starting Services", fg(Color::Gray))})};
  frame.render_widget(title, rows[0]);

  Paragraph logo;
  logo.alignment = Alignment::Center;
  logo.style = fg(Color::Cyan);
  for (const char* line : kLogo) logo.lines.emplace_back(line);
  frame.render_widget(logo, rows[1]);

  // The percent can exceed 100 when a step number runs past its count; the gauge shows at most 100.
  const unsigned percent = std::min<unsigned>(progress.percent, 100);
  Gauge gauge;
  gauge.block = rounded_block();
  gauge.block->title = Line(" " + progress.step_detail + " ");
  gauge.block->title_alignment = Alignment::Center;
  gauge.gauge_style = fg(Color::Cyan).with_bg(Color::Black).bold();
  // Dividing by 100.0 keeps the fraction: 45 becomes 0.45, where an integer division would give 0.
  gauge.ratio = percent / 100.0;
  gauge.label = Span(fmt::format("{}/{} - {}%", progress.step_index, progress.step_count, percent));
  frame.render_widget(gauge, rows[2]);

  List lines;
  lines.block = rounded_block();
  lines.block->title = Line(" Startup Logs ");
  // Two rows go to the border. Testing the height first keeps the unsigned subtraction from
  // wrapping on a panel of 0 or 1 rows.
  const std::size_t fit = rows[3].height > 2 ? rows[3].height - 2u : 0;
  const std::size_t shown = std::min(fit, app.startup_lines.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& line = app.startup_lines[app.startup_lines.size() - 1 - i];
    lines.items.push_back(ListItem{Line(line, fg(startup_line_color(line))), {}});
  }
  frame.render_widget(lines, rows[3]);

  Paragraph footer;
  footer.alignment = Alignment::Center;
  footer.style = fg(Color::DarkGray);
  footer.block = Block{};
  footer.lines = {Line(" " + progress.current_step + " | Press [Q] to quit | [D] for debug mode ")};
  frame.render_widget(footer, rows[4]);
}

}  // namespace brisendal::tui::widgets
