// One captured or generated log line of the dashboard, its severity and the glyphs, names and
// colours the screens use for severities. Thread rule: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/terminal/color.hpp"
#include "cli/tui/services.hpp"

namespace brisendal::tui::logger {

using services::Clock;
using services::ServiceKind;

// Stored in one byte; a higher value is more severe.
enum class LogLevel : std::uint8_t {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
};

// "⋮", "●", "ℹ", "⚠", "✕".
std::string_view level_glyph(LogLevel level);
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(LogLevel level);
Color level_color(LogLevel level);
// One step more severe (Error stays) or less severe (Trace stays).
LogLevel level_up(LogLevel level);
LogLevel level_down(LogLevel level);

struct LogEntry {
  std::string message;
  Clock::time_point timestamp;
  ServiceKind source = ServiceKind::System;
  LogLevel level = LogLevel::Info;

  // An entry stamped with the current instant.
  LogEntry(LogLevel level, ServiceKind source, std::string message);

  // Time since `start` (zero when the entry is older): "MM:SS.mmm" below an hour, else
  // "HH:MM:SS.mmm" with the hours unwrapped.
  std::string format_timestamp(Clock::time_point start) const;
};

}  // namespace brisendal::tui::logger
