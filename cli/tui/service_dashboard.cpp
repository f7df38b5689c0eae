/*
 * Draws the services screen: a list of services on the left, and on the right the details of the
 * selected one above its CPU and memory gauges. The app's selected index ties the two sides
 * together, deciding how far the list is scrolled and which service the right side describes. One
 * time point is passed down for the uptime, and the gauges use the last value of each metric
 * history.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "cli/terminal/layout.hpp"
#include "cli/terminal/widgets.hpp"
#include "cli/tui/widgets.hpp"

namespace brisendal::tui::widgets {
namespace {

using namespace terminal;
using services::ServiceInfo;

Block rounded_block(std::string title) {
  Block b;
  b.rounded();
  b.title = Line(std::move(title));
  return b;
}

// The gauge's fill in whole percents: value / max limited to 0..100 and truncated.
double resource_ratio(double value, double max) {
  // 12.7 of 100 gives 0.12, and 256 of 1024 gives 0.25. A positive value over a zero maximum is
  // infinite and clamps to a full gauge, while 0 / 0 is NaN. NaN needs its own test before the
  // clamp, because its comparisons are all false and std::clamp would pass it through.
  const double percent = value / max * 100.0;
  if (std::isnan(percent)) return 0.0;
  return std::trunc(std::clamp(percent, 0.0, 100.0)) / 100.0;
}

Line detail_line(std::string label, std::string value, Style value_style) {
  return Line({Span(std::move(label), fg(Color::Gray)), Span(std::move(value), value_style)});
}

void render_details(Frame& frame, const ServiceInfo& service, Rect area, services::Clock::time_point now) {
  const Style status_style = fg(services::status_color(service.status)).bold();
  Paragraph details;
  details.block = rounded_block(fmt::format(" {} Details ", services::kind_display_name(service.kind)));
  details.lines = {
      detail_line("Status: ",
                  fmt::format("{} {}", services::status_glyph(service.status), services::status_name(service.status)),
                  status_style),
      detail_line("URL: ", service.url, fg(Color::Blue).underlined()),
      detail_line("Port: ", std::to_string(service.port), fg(Color::White)),
      detail_line("Uptime: ", service.format_uptime_at(now), fg(Color::Green)),
  };
  // The pid is optional, and its row is added only when there is one, so the panel has four or
  // five lines.
  if (service.pid) details.lines.push_back(detail_line("Process ID: ", std::to_string(*service.pid), fg(Color::White)));
  frame.render_widget(details, area);
}

}  // namespace

// Reads the clock once and hands it on; callers that need a fixed instant for the uptime use the
// overload below.
void ServiceDashboard::render(Frame& frame, const app::App& app, Rect area) {
  render(frame, app, area, services::Clock::now());
}

void ServiceDashboard::render(Frame& frame, const app::App& app, Rect area, services::Clock::time_point now) {
  const auto columns = split(area, Direction::Horizontal, {Constraint::percentage(30), Constraint::percentage(70)});
  const bool focused = app.focus == app::FocusArea::Services;

  List list;
  list.block = rounded_block(" Services ");
  list.block->title_alignment = Alignment::Center;
  list.block->border_style = fg(focused ? Color::Yellow : Color::Gray);
  // A panel too short for the whole list scrolls it so that the selected service stays in view.
  const std::size_t rows = columns[0].height > 2 ? columns[0].height - 2u : 0u;
  // Scrolls just far enough to put the selected service on the last row: with 4 rows and service 5
  // selected, the list starts at 5 + 1 - 4 = 2 and shows 2 to 5. A selection within the first 4,
  // or one outside the list, starts it at 0.
  const std::size_t first = rows > 0 && app.selected_service < app.services.size() && app.selected_service >= rows
                                ? app.selected_service + 1 - rows
                                : 0;
  for (std::size_t i = first; i < app.services.size(); ++i) {
    const ServiceInfo& s = app.services[i];
    ListItem item{Line({Span(fmt::format("{} ", services::kind_icon(s.kind))),
                        Span(fmt::format("{} ", services::status_glyph(s.status)), fg(services::status_color(s.status))),
                        Span(std::string(services::kind_display_name(s.kind)), fg(Color::White))}),
                  {}};
    // The selected row is highlighted only while this panel has the focus; the right side goes on
    // describing it either way.
    if (focused && i == app.selected_service) item.style = Style{}.with_bg(Color::DarkGray).bold();
    list.items.push_back(std::move(item));
  }
  frame.render_widget(list, columns[0]);

  // Covers an empty list as well as a stale index, and must come before the element access below.
  // Only the list is drawn then.
  if (app.selected_service >= app.services.size()) return;
  const ServiceInfo& selected = app.services[app.selected_service];
  // Seven rows hold the five possible detail lines and the border; each gauge gets four.
  const auto parts = split(columns[1], Direction::Vertical,
                           {Constraint::min(7), Constraint::length(4), Constraint::length(4)});
  render_details(frame, selected, parts[0], now);
  // A service with no samples yet reads as 0.0, since back() on an empty deque is undefined.
  const auto newest = [](const std::deque<double>& history) { return history.empty() ? 0.0 : history.back(); };
  render_resource_bar(frame.buffer(), parts[1], "CPU Usage", Color::Cyan, "%", newest(selected.metrics.cpu_history),
                      100.0);
  // The memory gauge is full at 1024 MB. A reading of 1536 still shows a full bar, with the label
  // "1536.0 MB".
  render_resource_bar(frame.buffer(), parts[2], "Memory Usage", Color::Magenta, " MB",
                      newest(selected.metrics.memory_history), 1024.0);
}

// The bar and its label are computed apart: the fill is limited and truncated to whole percents,
// while the label prints the value as given, to one decimal. The unit is appended without a space,
// so one that needs a gap brings its own, as " MB" does.
void ServiceDashboard::render_resource_bar(Buffer& buf, Rect area, std::string_view title, Color color,
                                           std::string_view unit, double value, double max) {
  Gauge gauge;
  gauge.block = rounded_block(fmt::format(" {} ", title));
  gauge.gauge_style = fg(color);
  gauge.ratio = resource_ratio(value, max);
  gauge.label = Span(fmt::format("{:.1f}{}", value, unit));
  gauge.use_unicode = true;
  gauge.render(area, buf);
}

}  // namespace brisendal::tui::widgets
