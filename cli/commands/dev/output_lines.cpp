/*
 * Carries a child's pipe output to the log channel. forward_output reads raw lines, cleans each
 * one, and classifies the cleaned text, so a colour code inside a word such as "error" cannot hide
 * it from the match.
 */
#include "cli/commands/dev/output_lines.hpp"

#include <utility>

#include "cli/terminal/text.hpp"
#include "common/process.hpp"

namespace brisendal::commands::dev {
namespace {

using tui::logger::LogLevel;
using tui::services::ServiceKind;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool contains(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

}  // namespace

std::string clean_output_line(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b == 0x1B) {
      // The loop advances only by this length, so it relies on at least 1 for a lone ESC.
      i += tui::terminal::escape_sequence_length(raw.substr(i));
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
    const std::size_t len = tui::terminal::decode_utf8(raw, i).length;
    if (len == 1 && b >= 0x80) {  // an invalid byte
      out.append(kReplacement);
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
  if (stream == OutputStream::Stderr) return LogLevel::Error;
  if (kind != ServiceKind::Frontend) return LogLevel::Info;
  // Errors are tested first, so "warning: 0 errors" is logged as Error.
  if (contains(line, "error") || contains(line, "ERROR")) return LogLevel::Error;
  if (contains(line, "warn") || contains(line, "WARN")) return LogLevel::Warn;
  return LogLevel::Info;
}

common::async::Task<void> forward_output(int fd, ServiceKind kind, OutputStream stream, LogSender log) {
  co_await common::process::read_lines(fd, kMaxOutputLine, [&](std::string raw) {
    std::string line = clean_output_line(raw);
    const LogLevel level = classify_output_line(kind, stream, line);
    log.send(tui::logger::LogEntry(level, kind, std::move(line)));
  });
}

}  // namespace brisendal::commands::dev
