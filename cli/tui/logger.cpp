/*
 * Supplies the glyph, name and colour of each log severity, steps a severity up or down, and
 * stamps and formats log entries. The lookups share one table indexed by the numeric value of the
 * level, so the table and the enum must keep the same order.
 */
#include "cli/tui/logger.hpp"

#include <array>
#include <fmt/format.h>

namespace brisendal::tui::logger {
namespace {

struct LevelWords {
  std::string_view glyph;
  std::string_view name;
  Color color;
};

// Indexed by the stored value.
constexpr std::array<LevelWords, 5> kLevelWords{{
    {"⋮", "TRACE", Color::DarkGray},
    {"●", "DEBUG", Color::Gray},
    {"ℹ", "INFO", Color::Cyan},
    {"⚠", "WARN", Color::Yellow},
    {"✕", "ERROR", Color::Red},
}};

// at() throws std::out_of_range for a value outside 0 to 4, such as one made by a cast, instead of
// reading past the table.
const LevelWords& words(LogLevel level) {
  return kLevelWords.at(static_cast<std::size_t>(level));
}

}  // namespace

std::string_view level_glyph(LogLevel level) { return words(level).glyph; }
std::string_view level_name(LogLevel level) { return words(level).name; }
Color level_color(LogLevel level) { return words(level).color; }

// Relies on the levels being consecutive numbers: Warn (3) becomes 4, Error. Stopping at the ends
// keeps the result a valid index for words().
LogLevel level_up(LogLevel level) {
  return level == LogLevel::Error ? level
                                  : static_cast<LogLevel>(static_cast<std::uint8_t>(level) + 1);
}

LogLevel level_down(LogLevel level) {
  return level == LogLevel::Trace ? level
                                  : static_cast<LogLevel>(static_cast<std::uint8_t>(level) - 1);
}

LogEntry::LogEntry(LogLevel level, ServiceKind source, std::string message)
    : message(std::move(message)), timestamp(Clock::now()), source(source), level(level) {}

std::string LogEntry::format_timestamp(Clock::time_point start) const {
  // Limiting to zero also keeps a negative duration from turning into a huge number in the
  // unsigned cast below.
  const auto d = timestamp > start ? timestamp - start : Clock::duration::zero();
  const auto ms_total =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  const auto s = ms_total / 1000;
  const auto ms = ms_total % 1000;
  // 75042 ms gives "01:15.042"; 3725042 ms takes the longer form, "01:02:05.042".
  if (s < 3600) return fmt::format("{:02}:{:02}.{:03}", (s % 3600) / 60, s % 60, ms);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", s / 3600, (s % 3600) / 60, s % 60, ms);
}

}  // namespace brisendal::tui::logger
