// Log entries, service records and the vocabulary of their enumerations.
#include <gtest/gtest.h>

#include "cli/tui/logger.hpp"
#include "cli/tui/services.hpp"

namespace brisendal::tui {
namespace {

using logger::LogEntry;
using logger::LogLevel;
using services::Clock;
using services::ServiceInfo;
using services::ServiceKind;
using services::ServiceStatus;
using namespace std::chrono_literals;

// Checks the values and texts that log entries and service records give to the dashboard: times
// since the start, uptimes, addresses, sample histories, and the names, glyphs and colors of the
// enumerations. Time tests take one clock reading and derive the others from it, so that the
// expected texts are exact however slowly the test runs. The remaining tests build a record or
// walk a table and compare field by field.
TEST(LogEntryTest, FormatsTheTimeSinceTheStart) {
  struct Case {
    Clock::duration offset;
    const char* text;
  };
  // Hours appear only from 3600 s on and are not wrapped into days, so 100 h stays
  // "100:00:00.000". Fractions are cut, not rounded: 1,999,999 µs gives 1.999 s. A time before the
  // start shows as zero.
  const Case cases[] = {
      {0ms, "00:00.000"},
      {65500ms, "01:05.500"},
      {3599999ms, "59:59.999"},
      {3600s, "01:00:00.000"},
      {100h, "100:00:00.000"},
      {-5s, "00:00.000"},  // older than the start
      {1999999us, "00:01.999"},
  };
  const auto start = Clock::now();
  for (const Case& c : cases) {
    LogEntry e(LogLevel::Info, ServiceKind::System, "x");
    // Replaces the stamp set by the constructor, so the difference to start is exactly the offset
    // of the case.
    e.timestamp = start + c.offset;
    EXPECT_EQ(e.format_timestamp(start), c.text) << c.text;
  }
}

TEST(LogEntryTest, IsStampedNow) {
  const auto before = Clock::now();
  const LogEntry e(LogLevel::Warn, ServiceKind::Frontend, "hello");
  // The stamp must lie between two readings of the same clock, which holds on a machine of any
  // speed.
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, Clock::now());
  EXPECT_EQ(e.level, LogLevel::Warn);
  EXPECT_EQ(e.source, ServiceKind::Frontend);
  EXPECT_EQ(e.message, "hello");
}

TEST(ServiceInfoTest, FormatsTheUptime) {
  const auto now = Clock::now();
  ServiceInfo info(ServiceKind::Platform, 3001);
  // A new record has no start time, and both the fixed-time and the current-time form show a dash
  // for it.
  EXPECT_EQ(info.format_uptime_at(now), "-");
  EXPECT_EQ(info.format_uptime(), "-");
  struct Case {
    std::chrono::seconds up;
    const char* text;
  };
  // From one minute on, the two largest units are shown and the rest is cut: 90061 s is 1 day, 1
  // hour, 1 minute and 1 second, and gives "1d 1h". The rows sit on both sides of each change of
  // unit. A start time in the future counts as 0s.
  const Case cases[] = {{0s, "0s"},         {59s, "59s"},         {60s, "1m 0s"},
                        {3599s, "59m 59s"}, {3600s, "1h 0m"},     {86399s, "23h 59m"},
                        {86400s, "1d 0h"},  {90061s, "1d 1h"},    {-10s, "0s"}};
  for (const Case& c : cases) {
    // Counting back from the same now that is passed below makes the uptime exactly c.up; a
    // negative value puts the start after now.
    info.start_time = now - c.up;
    EXPECT_EQ(info.format_uptime_at(now), c.text) << c.text;
  }
}

TEST(ServiceInfoTest, NewRecordsTakeTheirAddressFromKindAndPort) {
  struct Case {
    ServiceKind kind;
    std::uint16_t port;
    const char* url;
  };
  // The Platform and Functions addresses contain the port given, and Functions adds the path /api.
  // The Frontend address keeps 5173 whatever the port, while the port field still holds the 4000
  // passed in.
  const Case cases[] = {
      {ServiceKind::Platform, 3001, "http://localhost:3001"},
      {ServiceKind::Functions, 3002, "http://localhost:3002/api"},
      {ServiceKind::Frontend, 4000, "http://localhost:5173"},
  };
  for (const Case& c : cases) {
    const ServiceInfo info(c.kind, c.port);
    EXPECT_EQ(info.url, c.url);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.status, ServiceStatus::Stopped);
    // Process id, start time and last error are all unset until something fills them in.
    EXPECT_FALSE(info.pid || info.start_time || info.last_error);
    // Histories begin with 60 zeros instead of empty, so their length is the same before and after
    // the first samples.
    EXPECT_EQ(info.metrics.cpu_history, std::deque<double>(60, 0.0));
    EXPECT_EQ(info.metrics.memory_history, std::deque<double>(60, 0.0));
  }
}

TEST(ServiceInfoTest, SamplesKeepSixtyWithTheNewestLast) {
  services::ServiceMetrics m;
  // Each push drops the oldest value. The 70 pushes remove the 60 initial zeros and then samples 1
  // to 10, which leaves 11 at the front and 70 at the back; memory gets twice the value, so its
  // last is 140.
  for (int i = 1; i <= 70; ++i) m.push_sample(i, i * 2.0);
  ASSERT_EQ(m.cpu_history.size(), 60U);
  ASSERT_EQ(m.memory_history.size(), 60U);
  EXPECT_EQ(m.cpu_history.front(), 11.0);
  EXPECT_EQ(m.cpu_history.back(), 70.0);
  EXPECT_EQ(m.memory_history.back(), 140.0);
}

TEST(VocabularyTest, Words) {
  struct Level {
    LogLevel level;
    const char* glyph;
    const char* name;
    Color color;
  };
  const Level levels[] = {{LogLevel::Trace, "⋮", "TRACE", Color::DarkGray},
                          {LogLevel::Debug, "●", "DEBUG", Color::Gray},
                          {LogLevel::Info, "ℹ", "INFO", Color::Cyan},
                          {LogLevel::Warn, "⚠", "WARN", Color::Yellow},
                          {LogLevel::Error, "✕", "ERROR", Color::Red}};
  for (const Level& l : levels) {
    EXPECT_EQ(logger::level_glyph(l.level), l.glyph);
    EXPECT_EQ(logger::level_name(l.level), l.name);
    EXPECT_EQ(logger::level_color(l.level), l.color);
  }

  struct Kind {
    ServiceKind kind;
    const char* icon;
    const char* display;
    const char* label;
    Color color;
  };
  const Kind kinds[] = {{ServiceKind::Platform, "🚀", "Platform API", "Platform", Color::Blue},
                        {ServiceKind::Functions, "⚡", "Functions Server", "Functions", Color::Green},
                        {ServiceKind::Frontend, "🎨", "Frontend Dev", "Frontend", Color::Magenta},
                        {ServiceKind::System, "", "", "System", Color::Gray}};
  for (const Kind& k : kinds) {
    EXPECT_EQ(services::kind_icon(k.kind), k.icon);
    EXPECT_EQ(services::kind_display_name(k.kind), k.display);
    EXPECT_EQ(services::kind_log_label(k.kind), k.label);
    EXPECT_EQ(services::kind_log_label_color(k.kind), k.color);
  }

  struct Status {
    ServiceStatus status;
    const char* name;
    const char* glyph;
    Color color;
  };
  // Starting and Stopping share yellow, so only the name and the glyph tell them apart.
  const Status statuses[] = {{ServiceStatus::Starting, "Starting", "⟳", Color::Yellow},
                             {ServiceStatus::Running, "Running", "●", Color::Green},
                             {ServiceStatus::Stopping, "Stopping", "◐", Color::Yellow},
                             {ServiceStatus::Stopped, "Stopped", "○", Color::Gray},
                             {ServiceStatus::Error, "Error", "✕", Color::Red},
                             {ServiceStatus::Restarting, "Restarting", "↻", Color::Blue}};
  for (const Status& s : statuses) {
    EXPECT_EQ(services::status_name(s.status), s.name);
    EXPECT_EQ(services::status_glyph(s.status), s.glyph);
    EXPECT_EQ(services::status_color(s.status), s.color);
  }

  // Stepping past either end of the level range stays at that end and does not wrap around.
  EXPECT_EQ(logger::level_up(LogLevel::Error), LogLevel::Error);
  EXPECT_EQ(logger::level_down(LogLevel::Trace), LogLevel::Trace);
}

}  // namespace
}  // namespace brisendal::tui
