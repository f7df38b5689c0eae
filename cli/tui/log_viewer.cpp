/*
 * Draws the log screen: a tab bar, the filtered log entries and a bottom bar that is either the
 * search box or the status line. The app supplies the filtered entries, the scroll offset and the
 * follow flag; window() turns these into a range of indices, and log_row() builds one row for each
 * entry in that range. Messages are cut to a byte limit and then stripped of escape sequences, so
 * the cost of a frame depends on the visible rows and not on the length of a message.
 */
#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "cli/terminal/layout.hpp"
#include "cli/terminal/widgets.hpp"
#include "cli/tui/widgets.hpp"

namespace brisendal::tui::widgets {
namespace {

using namespace terminal;

// `text` without its terminal escape sequences (colour codes from child processes run with colours
// forced): CSI sequences up to their final byte, OSC strings up to BEL or ST, and two-byte escapes.
// Other control characters stay; the buffer shows them as replacement characters.
std::string without_escape_sequences(std::string_view text) {
  // Most text without an Esc needs no scan byte by byte and is copied whole.
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      // The helper gets the rest of the text, beginning at the Esc, and its result is the number
      // of bytes to skip. The loop moves on only if that number is at least 1.
      i += escape_sequence_length(text.substr(i));
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Longest part of a message a row draws from: more than any screen row can show, so a line of
// many megabytes costs no more per frame than this.
constexpr std::size_t kMaxRowBytes = 64 * 1024;

// `text` cut to at most `bytes` bytes at a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t bytes) {
  // This return also makes text[bytes] a valid read in the loop below. The loop steps back while
  // the first byte left out is a UTF-8 continuation byte (10xxxxxx): cutting "é" (C3 A9) at 1
  // finds A9, steps to 0 and yields an empty view instead of half a character.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// The sum, or the largest size_t when it would overflow. A wrapped sum would be small and would
// move the log window to the wrong place.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

void render_tabs(Frame& frame, const app::App& app, Rect area) {
  Tabs tabs;
  for (const char* title : {"All", "Platform", "Functions", "Frontend"}) tabs.titles.emplace_back(title);
  // The stored number of the tab is used as an index, so the titles above must stay in the order
  // of the values of log_tab.
  tabs.selected = static_cast<std::size_t>(app.log_tab);
  tabs.style = fg(Color::White);
  tabs.highlight_style = fg(Color::Yellow).bold().underlined();
  tabs.divider = "│";
  tabs.block = Block{};
  tabs.block->rounded();
  tabs.block->title = Line(" Log Viewer ");
  tabs.block->border_style = fg(app.focus == app::FocusArea::Logs ? Color::Yellow : Color::Gray);
  frame.render_widget(tabs, area);
}

void render_rows(Frame& frame, const app::App& app, Rect area) {
  const std::vector<const logger::LogEntry*> entries = app.filtered_logs();
  const std::size_t total = entries.size();
  // Two rows are set aside for the block around the list; an area of 2 rows or fewer shows no
  // entries.
  const std::size_t visible = area.height > 2 ? area.height - 2u : 0;
  const LogViewer::Window w = LogViewer::window(total, visible, app.follow_logs, app.log_scroll);

  List list;
  for (std::size_t i = w.start; i < w.end; ++i) list.items.push_back(ListItem{LogViewer::log_row(*entries[i], app), {}});
  std::string title = app.follow_logs ? " [FOLLOWING] " : " [PAUSED] ";
  // The counter appears only when some entries don't fit. It gives the end of the window, so
  // entries 50 to 69 of 100 read "[70/100]".
  if (total > visible) title += fmt::format(" [{}/{}] ", w.end, total);
  list.block = Block{};
  list.block->title = Line(std::move(title));
  list.block->title_alignment = Alignment::Right;
  frame.render_widget(list, area);
}

void render_search(Frame& frame, const app::App& app, Rect area) {
  Paragraph search;
  search.style = fg(Color::Yellow);
  search.lines = {Line("Search: " + app.search_query)};
  search.block = Block{};
  search.block->border_style = fg(Color::Yellow);
  search.block->title = Line(app.search_query.empty()
                                 ? " (fuzzy search - type to filter logs, ESC to cancel, Enter to confirm)"
                                 : " (ESC=cancel, Enter=confirm, Backspace=delete)");
  frame.render_widget(search, area);
  // Right after the query: the border, "Search: " and the query's columns.
  const std::size_t column = std::size_t{area.x} + 9 + display_width(app.search_query);
  // The 9 is one border column plus the 8 of "Search: ", so with x = 0 and the query "abc" the
  // cursor lands on column 12. The sums are made in wider types and limited to 0xFFFF before the
  // casts, since a long query could otherwise wrap to a column near the left edge.
  frame.set_cursor(static_cast<std::uint16_t>(std::min<std::size_t>(column, 0xFFFF)),
                   static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{area.y} + 1, 0xFFFF)));
}

void render_status(Frame& frame, const app::App& app, Rect area) {
  std::vector<Span> spans;
  spans.emplace_back(fmt::format("Level≥{} ", logger::level_name(app.min_level)), fg(Color::Cyan));
  if (!app.search_query.empty()) {
    spans.emplace_back(fmt::format("Filter: \"{}\" ", app.search_query), fg(Color::Yellow).bold());
    spans.emplace_back("[X]", fg(Color::Red));
    spans.emplace_back(" Clear ");
  }
  spans.emplace_back("│ ");
  const Style key = fg(Color::Blue).bold();
  // The first element names std::pair so that the element type of the list can be deduced; the
  // others may then be plain braces.
  for (const auto& [k, word] : {std::pair{"[↑↓]", " Scroll "}, {"[F]", " Follow "}, {"[Tab]", " Switch "},
                                {"[/]", " Search "}, {"[C]", " Clear "}}) {
    spans.emplace_back(k, key);
    spans.emplace_back(word);
  }
  Paragraph status;
  status.alignment = Alignment::Center;
  status.lines = {Line(std::move(spans))};
  status.block = Block{};
  frame.render_widget(status, area);
}

}  // namespace

// Computes the half-open range of entries to show, with `scroll` counted from the newest entry.
// For 100 entries and 20 rows, following gives 80 to 100, a scroll of 30 gives 50 to 70, and a
// scroll of 95 is held at the oldest page, 0 to 20. When all entries fit, scroll is ignored and
// the range starts at 0; with no visible rows the range is empty.
LogViewer::Window LogViewer::window(std::size_t total, std::size_t visible, bool follow, std::size_t scroll) {
  const std::size_t end_from_bottom = (follow || total <= visible) ? visible : std::min(saturating_add(scroll, visible), total);
  const std::size_t start = total > end_from_bottom ? total - end_from_bottom : 0;
  const std::size_t end = std::min(saturating_add(start, visible), total);
  return {start, std::max(start, end)};
}

Line LogViewer::log_row(const logger::LogEntry& entry, const app::App& app) {
  std::vector<Span> spans;
  spans.reserve(4);
  // With timestamps off the span is empty rather than left out, so a row has four spans either
  // way.
  spans.emplace_back(app.show_timestamps ? fmt::format("[{}] ", entry.format_timestamp(app.start_time)) : std::string());
  spans.emplace_back(fmt::format("{} ", logger::level_glyph(entry.level)), fg(logger::level_color(entry.level)).bold());
  spans.emplace_back(fmt::format("[{}] ", services::kind_log_label(entry.source)),
                     fg(services::kind_log_label_color(entry.source)));
  // The cut comes first, so that the search for escape sequences also stays within kMaxRowBytes.
  spans.emplace_back(without_escape_sequences(cut_at_boundary(entry.message, kMaxRowBytes)));
  return Line(std::move(spans));
}

void LogViewer::render(Frame& frame, const app::App& app, Rect area) {
  const auto rows = split(area, Direction::Vertical, {Constraint::length(3), Constraint::min(10), Constraint::length(3)});
  render_tabs(frame, app, rows[0]);
  render_rows(frame, app, rows[1]);
  // Both bars use the same three rows, and only the search box places the cursor.
  if (app.search_mode) {
    render_search(frame, app, rows[2]);
  } else {
    render_status(frame, app, rows[2]);
  }
}

}  // namespace brisendal::tui::widgets
