// The log view's keys: scrolling and following, the level filter and the search line.
#include <gtest/gtest.h>

#include <limits>

#include "cli/commands/dev/log_keys.hpp"

namespace brisendal::commands::dev {
namespace {

using tui::app::App;
using tui::events::KeyCode;
using tui::logger::LogEntry;
using tui::logger::LogLevel;
using tui::services::ServiceKind;
using Name = KeyCode::Name;

// The tests press keys on the log view by passing them to handle_log_keys and reading back the
// App's fields. No terminal or service is involved. A test sets the starting fields directly,
// sends one or more keys and compares the result. State carries over from key to key within one
// App, so the order of presses matters. When search_mode is on, characters go into search_query
// instead of acting as commands.
constexpr auto kMax = std::numeric_limits<std::size_t>::max();

KeyCode ch(char32_t c) { return KeyCode::character(c); }
KeyCode named(Name n) { return KeyCode::named(n); }

TEST(LogKeysTest, ScrollingAndFollowing) {
  struct Case {
    const char* what;
    KeyCode key;
    std::size_t scroll_before;
    bool follow_before;
    std::size_t scroll_after;
    bool follow_after;
  };
  // log_scroll counts upwards from the newest line, so Up adds to it and 0 is the bottom. Moving
  // up stops following, and a downward move that lands on 0 resumes it: PageDown takes 25 to 15
  // without following, but 10 to 0 with it. Both ends saturate: 7 minus a page of 10 gives 0, and
  // kMax - 3 plus 10 gives kMax. The letters j and k work in lower case only, while f and F both
  // toggle following.
  const Case cases[] = {
      {"Up", named(Name::Up), 0, true, 1, false},
      {"k", ch(U'k'), 3, true, 4, false},
      {"Up at the largest word", named(Name::Up), kMax, false, kMax, false},
      {"Down from 1", named(Name::Down), 1, false, 0, true},
      {"j from 0", ch(U'j'), 0, false, 0, true},
      {"Down from 5", named(Name::Down), 5, false, 4, false},
      {"PageUp", named(Name::PageUp), 5, true, 15, false},
      {"PageUp near the largest word", named(Name::PageUp), kMax - 3, false, kMax, false},
      {"PageDown from 25", named(Name::PageDown), 25, false, 15, false},
      {"PageDown from 10", named(Name::PageDown), 10, false, 0, true},
      {"PageDown from 7", named(Name::PageDown), 7, false, 0, true},
      {"End", named(Name::End), 40, false, 0, true},
      {"f on", ch(U'f'), 40, false, 0, true},
      {"F off", ch(U'F'), 0, true, 0, false},
      {"J is nothing", ch(U'J'), 5, false, 5, false},
      {"K is nothing", ch(U'K'), 5, false, 5, false},
      {"Tab is nothing", named(Name::Tab), 5, false, 5, false},
  };
  for (const Case& c : cases) {
    // A new App for each row keeps one case's scroll and follow state out of the next.
    App app(".", 3001);
    app.log_scroll = c.scroll_before;
    app.follow_logs = c.follow_before;
    handle_log_keys(app, c.key);
    EXPECT_EQ(app.log_scroll, c.scroll_after) << c.what;
    EXPECT_EQ(app.follow_logs, c.follow_after) << c.what;
  }
}

TEST(LogKeysTest, HomeScrollsByTheFilteredCountAndSaturates) {
  App app(".", 3001);
  for (int i = 0; i < 5; ++i) app.add_log(LogEntry(LogLevel::Info, ServiceKind::Platform, "p"));
  // This Frontend entry is hidden by the Platform tab chosen next, so Home must count five entries
  // and not six.
  app.add_log(LogEntry(LogLevel::Info, ServiceKind::Frontend, "f"));
  app.log_tab = tui::app::LogTab::Platform;
  app.log_scroll = 2;
  handle_log_keys(app, named(Name::Home));
  // Home adds the filtered count to the current scroll: 2 + 5 = 7.
  EXPECT_EQ(app.log_scroll, 7U);
  EXPECT_FALSE(app.follow_logs);

  // Adding five here would wrap round to 3 without saturation, throwing the view to near the
  // bottom.
  app.log_scroll = kMax - 1;
  handle_log_keys(app, named(Name::Home));
  EXPECT_EQ(app.log_scroll, kMax);
}

TEST(LogKeysTest, LevelAndTimestampKeys) {
  App app(".", 3001);
  // Each step starts from the level the previous one left, so the rows can't be reordered. The
  // first plus reaches Warn, which shows that a new App starts at Info. Repeated presses at Error
  // and at Trace stay there instead of wrapping.
  const std::pair<char32_t, LogLevel> steps[] = {
      {U'+', LogLevel::Warn}, {U'+', LogLevel::Error}, {U'+', LogLevel::Error},
      {U'-', LogLevel::Warn}, {U'-', LogLevel::Info},  {U'-', LogLevel::Debug},
      {U'-', LogLevel::Trace}, {U'-', LogLevel::Trace}};
  for (const auto& [key, level] : steps) {
    handle_log_keys(app, ch(key));
    EXPECT_EQ(app.min_level, level);
  }
  // Both cases of the letter toggle, so the first press hides the timestamps and the second brings
  // them back.
  handle_log_keys(app, ch(U't'));
  EXPECT_FALSE(app.show_timestamps);
  handle_log_keys(app, ch(U'T'));
  EXPECT_TRUE(app.show_timestamps);
}

TEST(LogKeysTest, ClearKeys) {
  struct Case {
    char32_t key;
    bool logs_emptied;
  };
  // Both keys drop the search query, but only c and C also empty the log.
  for (const Case c : {Case{U'c', true}, Case{U'C', true}, Case{U'x', false}, Case{U'X', false}}) {
    App app(".", 3001);
    app.add_log(LogEntry(LogLevel::Info, ServiceKind::Platform, "line"));
    app.search_query = "li";
    handle_log_keys(app, ch(c.key));
    EXPECT_EQ(app.logs.empty(), c.logs_emptied);
    EXPECT_TRUE(app.search_query.empty());
  }
}

TEST(LogKeysTest, SearchLineEditing) {
  App app(".", 3001);
  app.search_query = "old";
  // Opening the search line discards the earlier query and puts the cursor at 0, so typing starts
  // afresh.
  handle_log_keys(app, ch(U'/'));
  EXPECT_TRUE(app.search_mode);
  EXPECT_EQ(app.search_query, "");
  EXPECT_EQ(app.search_cursor, 0U);

  // Keys that scroll or clear outside the search line are text inside it.
  for (char32_t c : {U'k', U'c', U'/', U'é', U'日'}) handle_log_keys(app, ch(c));
  EXPECT_EQ(app.search_query, "kc/é日");
  // The cursor counts UTF-8 bytes, not characters: three ASCII bytes, two for é and three for 日
  // make 8.
  EXPECT_EQ(app.search_cursor, 8U);
  EXPECT_EQ(app.log_scroll, 0U);

  // Backspace removes a whole character, so the cursor drops by three bytes to 5 and then by two
  // to 3.
  handle_log_keys(app, named(Name::Backspace));
  EXPECT_EQ(app.search_query, "kc/é");
  EXPECT_EQ(app.search_cursor, 5U);
  handle_log_keys(app, named(Name::Backspace));
  EXPECT_EQ(app.search_query, "kc/");
  EXPECT_EQ(app.search_cursor, 3U);

  handle_log_keys(app, named(Name::Up));  // no effect while searching
  EXPECT_EQ(app.log_scroll, 0U);
  EXPECT_TRUE(app.follow_logs);

  // Enter closes the search line but keeps the query as a filter, and it stops following. Esc,
  // further down, closes it and clears the query.
  handle_log_keys(app, named(Name::Enter));
  EXPECT_FALSE(app.search_mode);
  EXPECT_EQ(app.search_query, "kc/");
  EXPECT_FALSE(app.follow_logs);

  handle_log_keys(app, ch(U'/'));
  handle_log_keys(app, ch(U'a'));
  handle_log_keys(app, named(Name::Esc));
  EXPECT_FALSE(app.search_mode);
  EXPECT_EQ(app.search_query, "");
  EXPECT_EQ(app.search_cursor, 0U);
}

TEST(LogKeysTest, BackspaceNeedsTheCursorAndNeverBreaksUtf8) {
  App app(".", 3001);
  app.search_mode = true;
  handle_log_keys(app, named(Name::Backspace));  // empty: nothing
  EXPECT_EQ(app.search_query, "");
  EXPECT_EQ(app.search_cursor, 0U);

  // A query set from outside without moving the cursor is not edited by Backspace.
  app.search_query = "abc";
  // The cursor is still 0, so there is nothing before it to delete even though the query has text.
  handle_log_keys(app, named(Name::Backspace));
  EXPECT_EQ(app.search_query, "abc");

  // Emptying the query makes it agree with the cursor at 0 again before typing resumes.
  app.search_query.clear();
  for (char32_t c : {U'😀', U'é'}) handle_log_keys(app, ch(c));
  // The two characters take 4 + 2 = 6 bytes. The first Backspace leaves 4, the second 0, and the
  // third finds nothing to remove.
  for (std::size_t expected : {4U, 0U, 0U}) {
    handle_log_keys(app, named(Name::Backspace));
    EXPECT_EQ(app.search_cursor, expected);
    EXPECT_EQ(app.search_query.size(), expected);
  }

  // Values that are no Unicode scalar value are not typed.
  handle_log_keys(app, ch(0xD800));
  // 0xD800 above is a surrogate, and 0x110000 is one past the last code point, 0x10FFFF.
  handle_log_keys(app, ch(0x110000));
  EXPECT_EQ(app.search_query, "");
}

}  // namespace
}  // namespace brisendal::commands::dev
