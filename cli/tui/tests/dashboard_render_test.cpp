// Screens of the dev dashboard drawn into a buffer from a fixed App: three services, 500 log
// entries, at 120x45 and at small sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/terminal/buffer.hpp"
#include "cli/terminal/frame.hpp"
#include "cli/tui/ui.hpp"
#include "cli/tui/widgets.hpp"

namespace brisendal::tui {
namespace {

using namespace std::chrono_literals;
using app::App;
using logger::LogEntry;
using logger::LogLevel;
using services::ServiceInfo;
using services::ServiceKind;
using services::ServiceStatus;
using terminal::Buffer;
using terminal::Frame;
using terminal::Rect;

// The App the tests draw: three services (the platform one without a pid) and 500 entries,
// the first one 65.5 s after the start.
App fixture_app() {
  App app("/project", 3001);
  app.screen = app::ScreenMode::Dashboard;
  ServiceInfo platform(ServiceKind::Platform, 3001);
  platform.status = ServiceStatus::Running;
  // Same start as the App, so at draw's default instant, 3599 s later, the details panel says "59m
  // 59s". The functions service starts 10 s later and gets "59m 49s".
  platform.start_time = app.start_time;
  ServiceInfo functions(ServiceKind::Functions, 3002);
  functions.status = ServiceStatus::Running;
  functions.pid = 4242;
  functions.start_time = app.start_time + 10s;
  // Shifts one zero out of each history and puts these values last; they are the 12.5% and 256.0
  // MB that the resource bars are expected to show.
  functions.metrics.push_sample(12.5, 256.0);
  ServiceInfo frontend(ServiceKind::Frontend, 5173);
  frontend.status = ServiceStatus::Stopped;
  app.add_service(platform);
  app.add_service(functions);
  app.add_service(frontend);
  for (int i = 0; i < 500; ++i) {
    // Odd rows come from Functions and even rows from Frontend, so row 499 is a Functions line,
    // row 484 a Frontend line, and no entry belongs to Platform.
    LogEntry e(LogLevel::Info, i % 2 ? ServiceKind::Functions : ServiceKind::Frontend, fmt::format("row {}", i));
    // Overwrites the entry's own time so that the printed stamp is fixed: row 484 lies 65.5 + 484
    // = 549.5 s after the start, which prints as 09:09.500.
    e.timestamp = app.start_time + 65500ms + std::chrono::seconds(i);
    app.add_log(std::move(e));
  }
  return app;
}

// What one draw left behind: the cells, and the cursor position if the frame set one. The helpers
// search the drawn text from the top row down and take the first hit, so a search string must be
// specific enough not to match an earlier row.
struct Screen {
  Buffer buffer;
  std::optional<terminal::Position> cursor;

  std::string row(std::uint16_t y) const { return buffer.row_text(y); }
  std::string text() const {
    std::string out;
    // The line break after each row keeps contains() from matching text that runs from the end of
    // one row into the next.
    for (std::uint16_t y = 0; y < buffer.area().height; ++y) out += row(y) + "\n";
    return out;
  }
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
  // The row holding `s`, or -1.
  int row_of(std::string_view s) const {
    for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
      if (row(y).find(s) != std::string::npos) return y;
    }
    return -1;
  }
  // The cell where `s` starts in the row holding it.
  const terminal::Cell& cell_of(std::string_view s) const {
    const int y = row_of(s);
    // A missing string is reported here, but the function must still return a cell. The row is
    // then clamped to 0 and the column becomes 0, so the caller's style check looks at the top
    // left cell.
    EXPECT_GE(y, 0) << s;
    const auto yy = static_cast<std::uint16_t>(std::max(y, 0));
    // find() gives a byte offset while the buffer is addressed by columns, and the two differ
    // after a border or glyph: in "│Search:" the word starts at byte 3 but at column 1.
    const std::string r = row(yy);
    const std::size_t byte = r.find(s);
    // Cells before it: count columns of the text before it.
    const std::size_t col = terminal::display_width(r.substr(0, byte == std::string::npos ? 0 : byte));
    return buffer.at(static_cast<std::uint16_t>(col), yy);
  }
};

// Draws the whole interface into a fresh buffer of the given size. A default-constructed `now`
// stands for 3599 s after the App's start, the last second before the header's uptime gains an
// hours field, so tests that pass no time get "59:59".
Screen draw(const App& app, std::uint16_t w = 120, std::uint16_t h = 45, services::Clock::time_point now = {}) {
  Screen s{Buffer(Rect{0, 0, w, h}), std::nullopt};
  // The frame draws into the Screen's own buffer, so the cells are in place once render returns;
  // the cursor is kept by the frame and has to be copied out.
  Frame frame(s.buffer);
  ui::render(frame, app, now == services::Clock::time_point{} ? app.start_time + 3599s : now);
  s.cursor = frame.cursor();
  return s;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DashboardRenderTest, DashboardAt120x45) {
  const Screen s = draw(fixture_app());
  EXPECT_EQ(s.row(0), "╭" + repeat("─", 118) + "╮");
  EXPECT_NE(s.row(1).find("🌸 Brisendal Runtime │ Dev Server │ Uptime: 59:59 │ 3 Services"), std::string::npos);
  // The + 3 is the UTF-8 length of "╮", so the cut includes the corner and compares the whole top
  // border of the services panel, without the details panel to its right.
  EXPECT_EQ(s.row(3).substr(0, s.row(3).find("╮") + 3), "╭──────────── Services ────────────╮");
  EXPECT_NE(s.row(3).find("╭ Platform API Details ─"), std::string::npos);
  EXPECT_NE(s.row(4).find("│🚀 ● Platform API "), std::string::npos);
  EXPECT_NE(s.row(5).find("│⚡ ● Functions Server "), std::string::npos);
  EXPECT_NE(s.row(6).find("│🎨 ○ Frontend Dev "), std::string::npos);
  EXPECT_NE(s.row(4).find("│Status: ● Running "), std::string::npos);
  EXPECT_NE(s.row(5).find("│URL: http://localhost:3001 "), std::string::npos);
  EXPECT_NE(s.row(6).find("│Port: 3001 "), std::string::npos);
  // The details panel uses the "59m 59s" form of format_uptime_at, whereas the header shows the
  // same span as "59:59".
  EXPECT_NE(s.row(7).find("│Uptime: 59m 59s "), std::string::npos);
  EXPECT_FALSE(s.contains("Process ID"));  // the platform service has no pid
  EXPECT_NE(s.row(10).find("╭ CPU Usage ─"), std::string::npos);
  EXPECT_NE(s.row(12).find(" 0.0% "), std::string::npos);
  EXPECT_NE(s.row(14).find("╭ Memory Usage ─"), std::string::npos);
  EXPECT_NE(s.row(16).find(" 0.0 MB "), std::string::npos);
  EXPECT_TRUE(s.row(18).starts_with("╭ Log Viewer ─")) << s.row(18);
  EXPECT_NE(s.row(19).find("│ All │ Platform │ Functions │ Frontend "), std::string::npos);
  // 24 rows for the log panel: 16 log rows, the newest at the bottom.
  EXPECT_NE(s.row(21).find("─ [FOLLOWING]  [500/500] ┐"), std::string::npos);
  // Sixteen log rows fill screen rows 22 to 37. With 500 entries and the view at the newest, they
  // hold entries 484 to 499.
  EXPECT_TRUE(s.row(22).starts_with("│[09:09.500] ℹ [Frontend] row 484")) << s.row(22);
  EXPECT_TRUE(s.row(37).starts_with("│[09:24.500] ℹ [Functions] row 499")) << s.row(37);
  EXPECT_NE(s.row(40).find("Level≥INFO │ [↑↓] Scroll [F] Follow [Tab] Switch [/] Search [C] Clear"), std::string::npos);
  EXPECT_NE(s.row(43).find("[↑↓] Scroll [f] Follow [c] Clear │ [Tab] Focus [h] Help [q] Quit"), std::string::npos);
  EXPECT_EQ(s.row(44), "└" + repeat("─", 118) + "┘");
  EXPECT_FALSE(s.cursor.has_value());

  // Styles: header frame dark gray, log panel focused (yellow), services not.
  EXPECT_EQ(s.buffer.at(0, 0).style.fg, Color::DarkGray);
  EXPECT_EQ(s.buffer.at(0, 18).style.fg, Color::Yellow);
  EXPECT_EQ(s.buffer.at(0, 3).style.fg, Color::Gray);
  EXPECT_EQ(s.cell_of("Brisendal Runtime").style, terminal::fg(Color::White).bold());
  EXPECT_EQ(s.cell_of("Dev Server").style.fg, Color::Cyan);
  EXPECT_EQ(s.cell_of("Uptime: 59:59").style.fg, Color::Green);
  EXPECT_EQ(s.cell_of("3 Services").style.fg, Color::Yellow);
  EXPECT_EQ(s.cell_of("Running").style, terminal::fg(Color::Green).bold());
  EXPECT_EQ(s.cell_of("http://").style, terminal::fg(Color::Blue).underlined());
  EXPECT_EQ(s.cell_of("[q]").style, terminal::fg(Color::Red).bold());
  // The search starts at the source label, so this cell carries the label's colour, green for
  // Functions. The next check starts at the level glyph on the same row and finds the level's
  // style instead.
  EXPECT_EQ(s.cell_of("[Functions] row 499").style.fg, Color::Green);
  EXPECT_EQ(s.cell_of("ℹ [Functions] row 499").style, terminal::fg(Color::Cyan).bold());
  EXPECT_EQ(s.cell_of("All").style, terminal::fg(Color::Yellow).bold().underlined());
  // The trailing bar selects the tab: a plain "Platform" would first match "Platform API" in the
  // panels above.
  EXPECT_EQ(s.cell_of("Platform │").style, terminal::fg(Color::White));
  // Nothing is marked in the services list while the logs have the focus.
  EXPECT_FALSE(s.cell_of("🚀 ● Platform API").style.bg.has_value());
}

// Common terminal sizes: the log panel keeps its 20 rows (so log lines show) while the services
// panel gives way, the header stays whole at the top and nothing spills past the last row.
TEST(DashboardRenderTest, ShortScreensKeepTheLogRows) {
  // One terminal size with the layout expected there. Log lines start four rows below log_top, so
  // the numbers must agree: at 100x30 that is row 11, and 12 lines end at row 22, the newest_row.
  struct Case {
    std::uint16_t width, height;
    int services_top;   // row of the services panel's top border; -1: no room for it
    int log_top;        // row of the log panel's top border
    int newest_row;     // row of the newest log line ("row 499")
    int visible_rows;   // log lines shown
    bool footer_whole;  // the footer shows its keys
  };
  const Case cases[] = {
      {80, 24, -1, 3, 18, 12, false},
      {100, 30, 3, 7, 22, 12, true},
      {120, 45, 3, 18, 37, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    App app = fixture_app();
    app.focus = app::FocusArea::Services;
    app.selected_service = 2;  // the last service: a short list scrolls to it
    const Screen s = draw(app, c.width, c.height);
    EXPECT_EQ(s.row(0), "╭" + repeat("─", c.width - 2u) + "╮");
    EXPECT_NE(s.row(1).find("Uptime: 59:59 │ 3 Services"), std::string::npos) << s.row(1);
    EXPECT_EQ(s.row(2), "╰" + repeat("─", c.width - 2u) + "╯");
    EXPECT_EQ(s.row_of("╭ Log Viewer ─"), c.log_top) << s.text();
    EXPECT_EQ(s.row_of("[Functions] row 499"), c.newest_row) << s.text();
    int shown = 0;
    // Every fixture entry is an Info line from Functions or Frontend, so "ℹ [F" appears once on
    // each log row. The "[F] Follow" key hint has no such glyph before it and isn't counted.
    for (std::uint16_t y = 0; y < c.height; ++y) shown += s.row(y).find("ℹ [F") != std::string::npos ? 1 : 0;
    EXPECT_EQ(shown, c.visible_rows);
    // The border that carries the position counter lies three rows below the panel's top, just
    // above the first log line.
    EXPECT_NE(s.row(static_cast<std::uint16_t>(c.log_top + 3)).find(fmt::format(" [500/500] ")), std::string::npos);
    if (c.services_top < 0) {
      EXPECT_FALSE(s.contains(" Services ─"));
    } else {
      EXPECT_TRUE(s.row(static_cast<std::uint16_t>(c.services_top)).starts_with("╭")) << s.text();
      EXPECT_NE(s.row(static_cast<std::uint16_t>(c.services_top)).find(" Services "), std::string::npos);
      // The selected service is in view and marked, however few rows the list has.
      EXPECT_EQ(s.cell_of("🎨 ○ Frontend Dev").style.bg, Color::DarkGray) << s.text();
      EXPECT_GT(s.row_of("🎨 ○ Frontend Dev"), c.services_top);
      EXPECT_LT(s.row_of("🎨 ○ Frontend Dev"), c.log_top);
    }
    // The last row is a bottom border: the footer's, or, where the footer has one row left, the
    // one-row block's.
    EXPECT_EQ(s.row(static_cast<std::uint16_t>(c.height - 1)), "└" + repeat("─", c.width - 2u) + "┘");
    // Both sides are booleans: the keys must be present when footer_whole is true and absent when
    // it is false, as at 80x24.
    EXPECT_EQ(s.row(static_cast<std::uint16_t>(c.height - 2)).find("[Tab] Focus [h] Help [q] Quit") != std::string::npos,
              c.footer_whole);
  }
}

TEST(DashboardRenderTest, ServicesFocusMarksTheSelectionAndShowsItsDetails) {
  App app = fixture_app();
  app.focus = app::FocusArea::Services;
  // Index 1 is the functions service, the one with a pid and a non-zero sample, so the Process ID
  // line and both resource figures can be checked here.
  app.selected_service = 1;
  const Screen s = draw(app);
  EXPECT_EQ(s.cell_of("⚡ ● Functions Server").style.bg, Color::DarkGray);
  EXPECT_TRUE(terminal::has(s.cell_of("⚡ ● Functions Server").style.modifiers, terminal::Modifier::Bold));
  // The focus colour has moved: the services frame is now yellow and the log frame gray, the
  // reverse of the screen with the logs in focus.
  EXPECT_EQ(s.buffer.at(0, 3).style.fg, Color::Yellow);
  EXPECT_EQ(s.buffer.at(0, 18).style.fg, Color::Gray);
  EXPECT_TRUE(s.contains("╭ Functions Server Details ─"));
  EXPECT_TRUE(s.contains("│URL: http://localhost:3002/api "));
  EXPECT_TRUE(s.contains("│Uptime: 59m 49s "));
  EXPECT_TRUE(s.contains("│Process ID: 4242 "));
  EXPECT_TRUE(s.contains(" 12.5% "));
  EXPECT_TRUE(s.contains(" 256.0 MB "));
  EXPECT_TRUE(s.contains("[↑↓] Navigate [Enter] Actions [r] Restart │ [Tab] Focus [h] Help [q] Quit"));
  EXPECT_EQ(s.cell_of("[r] Restart").style, terminal::fg(Color::Green).bold());

  // A selection beyond the list draws only the list.
  app.selected_service = 7;
  const Screen beyond = draw(app);
  EXPECT_FALSE(beyond.contains("Details"));
  EXPECT_FALSE(beyond.contains("CPU Usage"));
  EXPECT_TRUE(beyond.contains("Frontend Dev"));
}

TEST(DashboardRenderTest, HeaderUptime) {
  struct Case {
    std::chrono::milliseconds elapsed;
    const char* text;
  };
  // The cases sit on the edges of the format. 3599999 ms is cut down to 3599 whole seconds, one
  // more millisecond brings in the hours field, and 360000000 ms is 100 hours, which needs a third
  // digit.
  for (const Case& c : {Case{0ms, "Uptime: 00:00"}, Case{3599999ms, "Uptime: 59:59"}, Case{3600000ms, "Uptime: 01:00:00"},
                        Case{360000000ms, "Uptime: 100:00:00"}}) {
    const App app = fixture_app();
    EXPECT_TRUE(draw(app, 120, 45, app.start_time + c.elapsed).contains(c.text)) << c.text;
  }
  // Having no services also covers the dashboard without a selected record; the header must then
  // count "0 Services".
  App empty("/p", 3001);
  empty.screen = app::ScreenMode::Dashboard;
  // A clock behind the start shows zero.
  const Screen s = draw(empty, 120, 45, empty.start_time - 5s);
  EXPECT_TRUE(s.contains("Uptime: 00:00 │ 0 Services"));
}

// The log panel alone at 22 rows: 20 visible log rows.
Screen draw_logs(const App& app) {
  // The 28 rows split into 3 for the tabs, 22 for the log panel and 3 for the line below. The
  // panel's top border is therefore row 3, log lines occupy rows 4 to 23, and the bottom line's
  // text is on row 26.
  Screen s{Buffer(Rect{0, 0, 100, 28}), std::nullopt};
  Frame frame(s.buffer);
  // Calls the log viewer directly, so the App's screen mode and the other panels play no part in
  // the tests that use this helper.
  widgets::LogViewer::render(frame, app, Rect{0, 0, 100, 28});
  s.cursor = frame.cursor();
  return s;
}

TEST(DashboardRenderTest, LogWindow) {
  // Entry count and scroll state, then the first and last entry numbers expected in the window; -1
  // means that no entry is shown. The title text runs up to the corner, so it also proves whether
  // a counter is present.
  struct Case {
    std::size_t entries;
    bool follow;
    std::size_t scroll;
    int first;
    int last;
    const char* title;
  };
  // While following, the scroll is ignored. When paused it counts entries back from the newest:
  // 500 - 30 = 470, so entries 450 to 469 show and the counter says 470. A scroll past the oldest
  // entry stops at the first full window, 0 to 19, and the largest size_t must give the same
  // result without wrapping. With 10 entries everything fits, and the counter is left out.
  const Case cases[] = {
      {500, true, 0, 480, 499, "─ [FOLLOWING]  [500/500] ┐"},
      {500, true, 30, 480, 499, "─ [FOLLOWING]  [500/500] ┐"},
      {500, false, 30, 450, 469, "─ [PAUSED]  [470/500] ┐"},
      {500, false, 1000, 0, 19, "─ [PAUSED]  [20/500] ┐"},
      {500, false, std::numeric_limits<std::size_t>::max(), 0, 19, "─ [PAUSED]  [20/500] ┐"},
      {10, true, 0, 0, 9, "─ [FOLLOWING] ┐"},
      {10, false, 5, 0, 9, "─ [PAUSED] ┐"},
      {0, false, 5, -1, -1, "─ [PAUSED] ┐"},
  };
  for (const Case& c : cases) {
    App app("/p", 3001);
    // The semicolon closes the number, so a search for "row 9;" can't be satisfied by "row 90" or
    // "row 99".
    for (std::size_t i = 0; i < c.entries; ++i) app.add_log(LogEntry(LogLevel::Info, ServiceKind::Platform, fmt::format("row {};", i)));
    // Follow and scroll are set after the entries are added, because add_log resets the scroll to
    // 0 while the App is following, as it does from construction.
    app.follow_logs = c.follow;
    app.log_scroll = c.scroll;
    app.show_timestamps = false;
    const Screen s = draw_logs(app);
    const std::string label = fmt::format("{} entries, scroll {}", c.entries, c.scroll);
    EXPECT_NE(s.row(3).find(c.title), std::string::npos) << label << "\n" << s.row(3);
    // With no entries the first log row must be blank between its borders, and there is no entry
    // text left to compare.
    if (c.first < 0) {
      EXPECT_EQ(s.row(4), "│" + repeat(" ", 98) + "│") << label;
      continue;
    }
    EXPECT_TRUE(s.row(4).starts_with(fmt::format("│ℹ [Platform] row {};", c.first))) << label << ": " << s.row(4);
    // The first line is on row 4, so the last is on row 3 + shown: entries 480 to 499 make 20
    // lines and end on row 23.
    const int shown = c.last - c.first + 1;
    EXPECT_NE(s.row(static_cast<std::uint16_t>(3 + shown)).find(fmt::format("row {};", c.last)), std::string::npos) << label;
    // A short log fills from the top: 10 entries take rows 4 to 13, and row 14 must be blank.
    if (shown < 20) {
      EXPECT_EQ(s.row(static_cast<std::uint16_t>(4 + shown)), "│" + repeat(" ", 98) + "│") << label;
    }
  }
}

TEST(DashboardRenderTest, LogRowsFollowTheFilterAndShowNoEscapes) {
  App app("/p", 3001);
  // The text mixes colour sequences, a window title sequence ended by \x07, and a lone carriage
  // return. The sequences must vanish together with the title, while the carriage return becomes
  // U+FFFD. In the literal, \x07 ends at the "n" because that isn't a hex digit; a letter from a
  // to f there would be read as part of the escape.
  LogEntry at_start(LogLevel::Error, ServiceKind::System, "\x1b[31mFailed\x1b[0m \x1b]0;title\x07now\r");
  at_start.timestamp = app.start_time;
  app.add_log(std::move(at_start));
  // Debug lies below the App's initial minimum level, Info, so this entry must not be drawn.
  app.add_log(LogEntry(LogLevel::Debug, ServiceKind::Frontend, "hidden at info"));
  LogEntry timed(LogLevel::Warn, ServiceKind::Frontend, "slow");
  // 65.5 s after the start must print as 01:05.500, with minutes, seconds and milliseconds padded.
  timed.timestamp = app.start_time + 65500ms;
  app.add_log(timed);
  Screen s = draw_logs(app);
  EXPECT_TRUE(s.row(4).starts_with("│[00:00.000] ✕ [System] Failed now\uFFFD")) << s.row(4);
  EXPECT_EQ(s.cell_of("✕ [System]").style, terminal::fg(Color::Red).bold());
  EXPECT_EQ(s.cell_of("[System]").style.fg, Color::Gray);
  EXPECT_TRUE(s.row(5).starts_with("│[01:05.500] ⚠ [Frontend] slow")) << s.row(5);
  EXPECT_EQ(s.cell_of("[Frontend] slow").style.fg, Color::Magenta);
  EXPECT_FALSE(s.contains("hidden"));

  app.show_timestamps = false;
  app.log_tab = app::LogTab::Frontend;
  // The letters of "slw" occur in "slow" in that order but not side by side, so the line is found
  // by the fuzzy match and not by a plain substring search. The tab has already removed the System
  // entry, which moves this line up to row 4.
  app.search_query = "slw";
  s = draw_logs(app);
  EXPECT_TRUE(s.row(4).starts_with("│⚠ [Frontend] slow")) << s.row(4);
  EXPECT_NE(s.row(26).find("Level≥INFO Filter: \"slw\" [X] Clear │ [↑↓] Scroll"), std::string::npos);
  EXPECT_EQ(s.cell_of("Filter:").style, terminal::fg(Color::Yellow).bold());
  EXPECT_EQ(s.cell_of("[X]").style.fg, Color::Red);
  // The first "Frontend" from the top is the tab on row 1, not the label on the log line, so this
  // checks that the chosen tab is highlighted.
  EXPECT_EQ(s.cell_of("Frontend").style, terminal::fg(Color::Yellow).bold().underlined());
}

TEST(DashboardRenderTest, SearchLineAndCursor) {
  App app("/p", 3001);
  app.search_mode = true;
  Screen s = draw_logs(app);
  EXPECT_NE(s.row(25).find("┌ (fuzzy search - type to filter logs, ESC to cancel, Enter to confirm)─"), std::string::npos);
  EXPECT_TRUE(s.row(26).starts_with("│Search: ")) << s.row(25);
  EXPECT_EQ(s.cell_of("Search:").style.fg, Color::Yellow);
  EXPECT_EQ(s.buffer.at(0, 25).style.fg, Color::Yellow);
  ASSERT_TRUE(s.cursor.has_value());
  // Column 9 follows from the border, one column, and "Search: ", eight columns; the cursor waits
  // where the first typed character will go.
  EXPECT_EQ(*s.cursor, (terminal::Position{9, 26}));

  // The cursor moves by display columns, not bytes or characters: "日本" is two characters of two
  // columns each, giving 9 + 4 = 13, while "é" takes two bytes but one column, giving 10.
  for (const auto& [query, column] : {std::pair{"e", 10}, {"日本", 13}, {"é", 10}}) {
    app.search_query = query;
    s = draw_logs(app);
    EXPECT_NE(s.row(25).find("┌ (ESC=cancel, Enter=confirm, Backspace=delete)─"), std::string::npos);
    EXPECT_NE(s.row(26).find(std::string("│Search: ") + query + " "), std::string::npos);
    ASSERT_TRUE(s.cursor.has_value());
    EXPECT_EQ(*s.cursor, (terminal::Position{static_cast<std::uint16_t>(column), 26})) << query;
  }
}

TEST(DashboardRenderTest, ActionMenus) {
  struct Case {
    std::size_t service;
    std::size_t action;
    std::vector<std::string> rows;
  };
  // The rows depend on the service's status: running Functions offers restart and stop, while
  // stopped Frontend offers start and so has one row fewer.
  const Case cases[] = {
      {1, 0, {" ▶ Restart Service", "   Stop Service", "   Open in Browser", "   Cancel"}},
      {1, 3, {"   Restart Service", "   Stop Service", "   Open in Browser", " ▶ Cancel"}},
      {2, 1, {"   Start Service", " ▶ Open in Browser", "   Cancel"}},
      // Row 3 does not exist for a stopped service: none is marked.
      {2, 3, {"   Start Service", "   Open in Browser", "   Cancel"}},
  };
  for (const Case& c : cases) {
    App app = fixture_app();
    app.focus = app::FocusArea::Services;
    app.selected_service = c.service;
    app.selected_action = c.action;
    app.show_action_menu = true;
    const Screen s = draw(app);
    // The box is computed with the layout helper the interface exposes, so the checks below are
    // relative to its corner instead of fixed screen positions.
    const Rect box = ui::centered_rect(45, 25, Rect{0, 0, 120, 45});
    const std::string name = c.service == 1 ? "Functions Server" : "Frontend Dev";
    EXPECT_NE(s.row(box.y).find(" " + name + " Actions "), std::string::npos) << s.row(box.y);
    EXPECT_EQ(s.buffer.at(box.x, box.y).symbol, "╭");
    EXPECT_EQ(s.buffer.at(box.x, box.y).style.fg, Color::Yellow);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const std::string row = s.row(static_cast<std::uint16_t>(box.y + 2 + i));
      EXPECT_NE(row.find("│" + c.rows[i] + " "), std::string::npos) << name << " row " << i << ": " << row;
    }
    // The last action is on row box.y + 1 + rows.size(); one row is left between it and the hint,
    // which therefore moves up when the menu is shorter.
    const std::string after = s.row(static_cast<std::uint16_t>(box.y + 3 + c.rows.size()));
    EXPECT_NE(after.find("│Use ↑↓ to navigate, Enter to select "), std::string::npos) << after;
    if (c.action < c.rows.size()) {
      // Drops the marker prefix " ▶ ", which is 1 + 3 + 1 = 5 bytes, and leaves the label, whose
      // background must show the selection.
      const std::string marked = c.rows[c.action].substr(5);
      EXPECT_EQ(s.cell_of("▶").style, terminal::fg(Color::Yellow).bold());
      EXPECT_EQ(s.cell_of(marked).style.bg, Color::DarkGray);
    } else {
      EXPECT_EQ(s.row_of("▶"), -1);
    }
  }
  // The fixture keeps the focus on the logs. With the services in focus the footer itself contains
  // "[Enter] Actions " and this search would find it.
  EXPECT_EQ(draw(fixture_app()).row_of("Actions "), -1);
}

TEST(DashboardRenderTest, MenuIsDrawnOverTheHelp) {
  App app = fixture_app();
  // Without an overlay the log panel shows entries 484 to 499, so the search for "row 49" further
  // down would hit ten of them; finding none means the help box covers their text.
  app.show_help = true;
  Screen s = draw(app);
  const Rect help = ui::centered_rect(60, 80, Rect{0, 0, 120, 45});
  EXPECT_NE(s.row(help.y).find("─ Help ─"), std::string::npos);
  EXPECT_NE(s.row(help.y + 1).find("│Keyboard Shortcuts "), std::string::npos);
  EXPECT_EQ(s.cell_of("Keyboard Shortcuts").style, terminal::fg(Color::Yellow).bold());
  EXPECT_EQ(s.cell_of("Navigation").style, terminal::fg(Color::Cyan).underlined());
  EXPECT_EQ(s.cell_of("↑/k").style, terminal::fg(Color::White));
  EXPECT_NE(s.row(help.y + 28).find("│  Esc     - Close overlay "), std::string::npos);
  // The overlay hides what lies under it.
  EXPECT_EQ(s.row_of("row 49"), -1);

  // show_help stays true, so both overlays are requested at once and the drawing order decides
  // which one is on top.
  app.show_action_menu = true;
  app.selected_service = 0;
  s = draw(app);
  const Rect menu = ui::centered_rect(45, 25, Rect{0, 0, 120, 45});
  EXPECT_TRUE(s.contains("Keyboard Shortcuts"));
  EXPECT_NE(s.row(menu.y).find(" Platform API Actions "), std::string::npos);
  // Inside the menu box only the menu shows.
  for (std::uint16_t y = menu.y + 1; y + 1 < menu.bottom(); ++y) {
    // The loops stay inside the menu's border. The help's section headings are cyan, so a cyan
    // foreground in this area would be help text showing through the menu.
    for (std::uint16_t x = menu.x + 1; x + 1 < menu.right(); ++x) {
      EXPECT_NE(s.buffer.at(x, y).style.fg, Color::Cyan) << x << "," << y;
    }
  }
  EXPECT_TRUE(s.contains("│ ▶ Restart Service "));
}

TEST(DashboardRenderTest, ErrorAndShuttingDownScreens) {
  App app = fixture_app();
  app.screen = app::ScreenMode::Error;
  Screen s = draw(app);
  EXPECT_EQ(s.buffer.at(0, 14).symbol, "╭");
  EXPECT_EQ(s.buffer.at(0, 14).style.fg, Color::Red);
  EXPECT_NE(s.row(16).find("❌ Error"), std::string::npos);
  EXPECT_EQ(s.cell_of("Error").style, terminal::fg(Color::Red).bold());
  EXPECT_NE(s.row(18).find("An unknown error occurred"), std::string::npos);
  EXPECT_NE(s.row(20).find("Press [q] to quit or [r] to retry"), std::string::npos);
  // The line break has to become U+FFFD, which keeps the whole message on a single row; a real
  // break would have no place in a row of cells.
  app.error_message = "port taken\nby someone";
  s = draw(app);
  EXPECT_NE(s.row(18).find("port taken\uFFFDby someone"), std::string::npos);
  // "Dev Server" belongs to the dashboard's header, so its absence shows that the error screen
  // replaces the dashboard instead of being drawn over it.
  EXPECT_FALSE(s.contains("Dev Server"));

  app.screen = app::ScreenMode::ShuttingDown;
  s = draw(app);
  const Rect box = ui::centered_rect(40, 20, Rect{0, 0, 120, 45});
  EXPECT_EQ(s.buffer.at(box.x, box.y).symbol, "╭");
  EXPECT_EQ(s.buffer.at(box.x, box.y).style.fg, Color::Magenta);
  EXPECT_NE(s.row(box.y + 2).find("🌸 Thank you for using Brisendal!"), std::string::npos);
  EXPECT_EQ(s.cell_of("Thank you").style.fg, Color::White);
  EXPECT_NE(s.row(box.y + 4).find("Shutting down services..."), std::string::npos);
  EXPECT_FALSE(s.contains("Dev Server"));
}

TEST(DashboardRenderTest, LoadingScreen) {
  App app = fixture_app();
  app.screen = app::ScreenMode::Loading;
  Screen s = draw(app);
  EXPECT_NE(s.row(0).find("🌸 Brisendal Runtime - Starting Services"), std::string::npos);
  EXPECT_EQ(s.cell_of("- Starting").style.fg, Color::Gray);
  EXPECT_NE(s.row(4).find("│    ▄▄▄▄"), std::string::npos);
  EXPECT_EQ(s.cell_of("▄▄▄").style.fg, Color::Cyan);
  // Before the first step: the gauge's title is two blanks, centred.
  EXPECT_EQ(s.row(10), "╭" + repeat("─", 58) + "  " + repeat("─", 58) + "╮");
  // The gauge's label is step index, step count and percent; the count of 5 comes from the App's
  // initial progress record.
  EXPECT_NE(s.row(12).find("0/5 - 0%"), std::string::npos);
  EXPECT_NE(s.row(14).find("╭ Startup Logs ─"), std::string::npos);
  EXPECT_NE(s.row(43).find("  Initializing... | Press [Q] to quit | [D] for debug mode "),
            std::string::npos) << s.row(43);
  EXPECT_EQ(s.cell_of("Initializing").style.fg, Color::DarkGray);
  EXPECT_EQ(s.buffer.at(0, 42).style.fg, Color::DarkGray);
  EXPECT_EQ(s.buffer.at(0, 42).symbol, "┌");

  // Past 100 % (a step number beyond its count) the gauge is full and says 100 %.
  app.loading_progress.percent = 150;
  // The label prints the step number as it stands, giving "6/5", while the percentage is limited
  // to 100. The step detail replaces the blank title in the gauge's border.
  app.loading_progress.step_index = 6;
  app.loading_progress.step_detail = "Starting frontend";
  s = draw(app);
  EXPECT_NE(s.row(10).find("─ Starting frontend ─"), std::string::npos);
  EXPECT_NE(s.row(12).find("6/5 - 100%"), std::string::npos);
  // Columns 1 to 118 are the inside of the frame; a full gauge colours the background of every one
  // of them.
  for (std::uint16_t x = 1; x < 119; ++x) EXPECT_EQ(s.buffer.at(x, 11).style.bg, Color::Cyan) << x;

  app.loading_progress.percent = 40;
  s = draw(app);
  std::uint16_t filled = 0;
  // Filled cells are recognised by their background. 40 % of 118 is 47.2, and the remainder is
  // dropped, unlike in the resource bars, which draw a partial cell.
  for (std::uint16_t x = 1; x < 119; ++x) filled += s.buffer.at(x, 11).style.bg == Color::Cyan ? 1 : 0;
  EXPECT_EQ(filled, 47);  // 40 % of 118 cells, whole cells
  EXPECT_EQ(s.cell_of("6/5 - 40%").style.modifiers, terminal::Modifier::Bold);
}

TEST(DashboardRenderTest, StartupLinesNewestFirstWithColours) {
  struct Case {
    const char* line;
    Color color;
  };
  // A line's colour comes from its text. "✅ ERROR and success" shows that the error word wins over
  // the success mark, and the last case that "warn" in lower case doesn't count as a warning.
  const Case cases[] = {
      {"✕ Build ERROR", Color::Red},
      {"⚠ WARN: slow", Color::Yellow},
      {"✅ Platform services ready", Color::Green},
      {"✓ done", Color::Green},
      {"ℹ Starting", Color::Gray},
      {"✅ ERROR and success", Color::Red},
      {"warn in lower case", Color::Gray},
  };
  // A new App starts on the loading screen, so the startup lines are drawn without setting the
  // screen mode.
  App app("/p", 3001);
  for (const Case& c : cases) app.startup_lines.emplace_back(c.line);
  const Screen s = draw(app);
  const std::size_t n = std::size(cases);
  for (std::size_t i = 0; i < n; ++i) {
    // Reads the cases backwards because the newest line is on top: row 15 shows the last case, and
    // the first case ends up on row 21.
    const Case& c = cases[n - 1 - i];
    const auto y = static_cast<std::uint16_t>(15 + i);
    EXPECT_TRUE(s.row(y).starts_with(std::string("│") + c.line)) << s.row(y);
    EXPECT_EQ(s.buffer.at(1, y).style.fg, c.color) << c.line;
  }

  // Only the lines that fit are drawn, newest first.
  App many("/p", 3001);
  for (int i = 0; i < 100; ++i) many.startup_lines.push_back(fmt::format("line {}", i));
  const Screen m = draw(many);
  EXPECT_NE(m.row(15).find("│line 99 "), std::string::npos);
  EXPECT_NE(m.row(40).find("│line 74 "), std::string::npos);
  EXPECT_EQ(m.row_of("line 73 "), -1);
}

TEST(DashboardRenderTest, ResourceBars) {
  struct Case {
    double value;
    double max;
    const char* unit;
    const char* label;
    std::uint16_t full_cells;
  };
  // The label shows the raw value while the bar is limited to its 20 cells: 150 of 100 fills all
  // 20 yet reads "150.0%", and -5 leaves it empty. NaN must draw an empty bar, and a maximum of 0
  // with a positive value a full one.
  const Case cases[] = {
      {150, 100, "%", "150.0%", 20},
      {0, 1024, " MB", "0.0 MB", 0},
      {50, 100, "%", "50.0%", 10},
      {-5, 100, "%", "-5.0%", 0},
      {std::numeric_limits<double>::quiet_NaN(), 100, "%", "nan%", 0},
      {10, 0, "%", "10.0%", 20},
  };
  for (const Case& c : cases) {
    // A frame of 22 by 4 leaves 20 columns and two rows inside: the bar is on row 1 and its label
    // on row 2.
    Buffer buf(Rect{0, 0, 22, 4});
    widgets::ServiceDashboard::render_resource_bar(buf, buf.area(), "CPU Usage", Color::Cyan, c.unit, c.value, c.max);
    EXPECT_EQ(buf.row_text(0), "╭ CPU Usage ─────────╮");
    EXPECT_NE(buf.row_text(2).find(c.label), std::string::npos) << c.label;
    std::uint16_t full = 0;
    for (std::uint16_t x = 1; x < 21; ++x) full += buf.at(x, 1).style.bg == Color::Cyan ? 1 : 0;
    EXPECT_EQ(full, c.full_cells) << c.label;
  }
  // Fine-grained fill: 33 % of 20 cells is 6.6 cells, the seventh shows five eighths.
  Buffer buf(Rect{0, 0, 22, 4});
  widgets::ServiceDashboard::render_resource_bar(buf, buf.area(), "Memory Usage", Color::Magenta, " MB", 338, 1024);
  // The remaining 0.6 of a cell is 4.8 eighths, rounded to the five-eighths block. That glyph
  // carries the colour in its foreground, while cell 6, the last full one, carries it in its
  // background.
  EXPECT_EQ(buf.at(7, 1).symbol, "▋");
  EXPECT_EQ(buf.at(7, 1).style.fg, Color::Magenta);
  EXPECT_EQ(buf.at(6, 1).style.bg, Color::Magenta);
}

TEST(DashboardRenderTest, EveryScreenDrawsAtAnySize) {
  // Sizes down to a single cell, very narrow, very flat and empty. For the empty one the row loop
  // below has nothing to compare, so that case asks just that drawing returns.
  const Rect sizes[] = {{0, 0, 1, 1}, {0, 0, 20, 10}, {0, 0, 80, 24}, {0, 0, 2, 60}, {0, 0, 300, 3}, {0, 0, 0, 0}};
  for (const Rect size : sizes) {
    for (const auto screen : {app::ScreenMode::Loading, app::ScreenMode::Dashboard, app::ScreenMode::Error,
                              app::ScreenMode::ShuttingDown}) {
      App app = fixture_app();
      app.screen = screen;
      // Both overlays, the search line with wide characters and the services focus are switched on
      // together, so that the layouts have to cope with them at sizes too small to hold them.
      app.show_help = true;
      app.show_action_menu = true;
      app.search_mode = true;
      app.search_query = "日本語";
      app.focus = app::FocusArea::Services;
      app.startup_lines = {"✅ one", "two"};
      // 65535 is the largest 16-bit value, far past 100 %, and must not push the gauge beyond its
      // frame.
      app.loading_progress.percent = 65535;
      Screen s = draw(app, size.width, size.height);
      for (std::uint16_t y = 0; y < size.height; ++y) {
        // Each row must be exactly as wide as the screen. A two-column character cut off at the
        // right edge, or one whose second column was overwritten, would make the sum differ.
        EXPECT_EQ(terminal::display_width(s.row(y)), size.width) << size.width << "x" << size.height;
      }
    }
  }
}

}  // namespace
}  // namespace brisendal::tui
