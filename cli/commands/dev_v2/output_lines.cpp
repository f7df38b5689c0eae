/*
 * Turns the raw output of a service child into log entries. For each line read from the
 * descriptor, forward_output strips control characters and escape sequences, repairs invalid
 * UTF-8, picks a level from the cleaned text, and sends the entry to the log. Cleaning comes first
 * so that colour codes inside a word cannot hide it from the level search.
 */
#include "cli/commands/dev_v2/output_lines.hpp"

#include <utility>

#include "common/process.hpp"

namespace brisendal::commands::dev_v2 {
namespace {

using tui::logger::LogLevel;
using tui::services::ServiceKind;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // The caller must pass at least one byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects values that fit a shorter form: E0 80 80 decodes to 0, below 0x800. Surrogates and
  // values above 10FFFF are invalid as well.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Bytes of the escape sequence that starts at s[0] == ESC (the whole rest when it is unfinished).
std::size_t escape_length(std::string_view s) {
  if (s.size() < 2) return s.size();
  const char kind = s[1];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    std::size_t i = 2;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
    // For ESC [ 3 1 m the loop stops at index 4, the final byte 'm', and the length is 5.
    return i < s.size() ? i + 1 : i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // String sequences end with BEL or ST (ESC \).
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  std::size_t i = 1;  // ESC, intermediates, one final byte
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  return i < s.size() ? i + 1 : i;
}

bool contains(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

}  // namespace

std::string clean_output_line(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b == 0x1B) {
      i += escape_length(raw.substr(i));
      continue;
    }
    if (b == '\t') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(raw.substr(i));
    if (len == 0) {
      out.append(kReplacement);
      // Skips a single byte only, so valid text right after a bad byte is kept; a broken sequence
      // may yield several replacements.
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F) are control characters too.
    if (len == 2 && b == 0xC2 && static_cast<unsigned char>(raw[i + 1]) < 0xA0) {
      i += 2;
      continue;
    }
    out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

LogLevel classify_output_line(ServiceKind kind, OutputStream stream, std::string_view line) {
  // The stream decides before the text does: anything on standard error is Error, whatever the
  // service.
  if (stream == OutputStream::Stderr) return LogLevel::Error;
  if (kind != ServiceKind::Frontend) return LogLevel::Info;
  if (contains(line, "error") || contains(line, "ERROR")) return LogLevel::Error;
  if (contains(line, "warn") || contains(line, "WARN")) return LogLevel::Warn;
  return LogLevel::Info;
}

common::async::Task<void> forward_output(int fd, ServiceKind kind, OutputStream stream, LogSender log) {
  co_await common::process::read_lines(fd, kMaxOutputLine, [&](std::string raw) {
    std::string line = clean_output_line(raw);
    const LogLevel level = classify_output_line(kind, stream, line);
    // The line is moved away here, so its level has to be worked out beforehand.
    log.send(tui::logger::LogEntry(level, kind, std::move(line)));
  });
}

}  // namespace brisendal::commands::dev_v2
