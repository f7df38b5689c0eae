// The log view filter: tab, minimum level and the case-insensitive subsequence search.
#include <gtest/gtest.h>

#include "cli/tui/app.hpp"

namespace brisendal::tui::app {
namespace {

// Checks which log entries a LogFilter lets through, first by query text, then by tab and minimum
// level, and last through App, which applies its own settings to its stored entries. An entry has
// to satisfy all three conditions. The first two tests hold the other settings at values that let
// the entry pass, so that a failure points to one condition.
TEST(LogFilterTest, QueryIsACaseInsensitiveSubsequence) {
  struct Case {
    const char* query;
    const char* message;
    bool passes;
  };
  // The query's characters must occur in the message in order, with gaps allowed, and each use
  // takes up one character: "error" has three r's, so "errr" passes and "errrr" does not. Matching
  // is on lower-cased code points, not bytes. An ill-formed byte in the message acts as U+FFFD,
  // which is why the query "\xef\xbf\xbd" finds "a\xffz".
  const Case cases[] = {
      {"", "anything", true},
      {"ERR", "server error", true},
      {"ERR", "e-r-r", true},
      {"err", "SERVER ERROR", true},
      {"abc", "a-b-c", true},
      {"abc", "cba", false},
      {"errr", "error", true},
      {"errrr", "error", false},
      {"É", "école", true},
      {"é", "ÉCOLE", true},
      {"ß", "STRASSE", false},  // lower-casing never turns "SS" into "ß"
      {"straße", "Straße", true},
      {"i̇", "İstanbul", true},  // full mapping: İ lower-cases to i and a combining dot
      {"日本", "日x本", true},
      {"x", "\xff\xfe", false},  // invalid UTF-8 in a message is no match, not a failure
      {"\xef\xbf\xbd", "a\xffz", true},
      {"éz", "\xffÉ\xc3Z", true},  // lower-casing goes on past an ill-formed byte
      {"σς", "ΣΑΣ", true},          // a final sigma lower-cases to ς
      {"aς", "AΣ", true},           // ... also after an ASCII letter
      {"aσ", "AΣ", false},
  };
  for (const Case& c : cases) {
    // The All tab and the Trace level exclude nothing here, so only the query decides.
    const LogFilter filter(LogTab::All, LogLevel::Trace, c.query);
    const LogEntry e(LogLevel::Info, ServiceKind::Platform, c.message);
    EXPECT_EQ(filter.passes(e), c.passes) << c.query << " in " << c.message;
  }
}

TEST(LogFilterTest, TabsAndLevels) {
  struct Case {
    LogTab tab;
    LogLevel min_level;
    ServiceKind source;
    LogLevel level;
    bool passes;
  };
  // A high level does not override the tab: a System error stays hidden under Frontend. The
  // minimum is inclusive, so Warn passes at Warn.
  const Case cases[] = {
      {LogTab::All, LogLevel::Info, ServiceKind::System, LogLevel::Info, true},
      {LogTab::Platform, LogLevel::Info, ServiceKind::System, LogLevel::Info, false},
      {LogTab::Frontend, LogLevel::Info, ServiceKind::System, LogLevel::Error, false},
      {LogTab::Platform, LogLevel::Info, ServiceKind::Platform, LogLevel::Info, true},
      {LogTab::Functions, LogLevel::Info, ServiceKind::Platform, LogLevel::Info, false},
      {LogTab::Functions, LogLevel::Info, ServiceKind::Functions, LogLevel::Info, true},
      {LogTab::Frontend, LogLevel::Info, ServiceKind::Frontend, LogLevel::Info, true},
      {LogTab::All, LogLevel::Warn, ServiceKind::Platform, LogLevel::Info, false},
      {LogTab::All, LogLevel::Warn, ServiceKind::Platform, LogLevel::Warn, true},
      {LogTab::All, LogLevel::Warn, ServiceKind::Platform, LogLevel::Error, true},
      {LogTab::All, LogLevel::Info, ServiceKind::Platform, LogLevel::Debug, false},
  };
  for (const Case& c : cases) {
    // An empty query matches every message, which leaves the tab and the level to decide.
    const LogFilter filter(c.tab, c.min_level, "");
    const LogEntry e(c.level, c.source, "m");
    EXPECT_EQ(filter.passes(e), c.passes)
        << static_cast<int>(c.tab) << " " << static_cast<int>(c.min_level) << " "
        << static_cast<int>(c.source) << " " << static_cast<int>(c.level);
  }
}

TEST(LogFilterTest, FilteredLogsFollowTheAppsSettingsOldestFirst) {
  App app(".", 3001);
  app.add_log(LogEntry(LogLevel::Info, ServiceKind::Platform, "server error one"));
  app.add_log(LogEntry(LogLevel::Info, ServiceKind::Frontend, "frontend error"));
  app.add_log(LogEntry(LogLevel::Debug, ServiceKind::Platform, "debug error"));
  app.add_log(LogEntry(LogLevel::Error, ServiceKind::Platform, "server error two"));
  app.add_log(LogEntry(LogLevel::Info, ServiceKind::Platform, "unrelated"));
  // The tab drops the frontend entry and the query drops "unrelated", which has no r after its
  // first e. The debug entry falls to the minimum level that a new App starts with, which this
  // test leaves alone.
  app.log_tab = LogTab::Platform;
  app.search_query = "ERR";

  const auto shown = app.filtered_logs();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0]->message, "server error one");
  EXPECT_EQ(shown[1]->message, "server error two");
  // The count must agree with the list for the same settings.
  EXPECT_EQ(app.filtered_log_count(), 2U);
}

}  // namespace
}  // namespace brisendal::tui::app
