// Child output lines as log text: cleaning and the level table.
#include <gtest/gtest.h>

#include "cli/commands/dev/output_lines.hpp"

namespace {

namespace dev = brisendal::commands::dev;
using brisendal::tui::logger::LogLevel;
using brisendal::tui::services::ServiceKind;

// Two tables pin down how a child's raw output becomes a log entry: clean_output_line makes the
// text fit to draw, and classify_output_line picks its level from the service, the stream and the
// words.
TEST(OutputLines, CleaningKeepsTextAndDropsWhatWouldDrawWrong) {
  using namespace std::string_literals;
  // Escape sequences vanish whole, even one cut off by the end of the line, while a tab becomes a
  // space. Each byte of malformed UTF-8 here turns into its own U+FFFD, so the three-byte
  // surrogate gives three. The s suffix keeps the text after the embedded NUL, and the split
  // literal stops \x9B from swallowing the digits of 31m.
  struct Case {
    std::string raw;
    std::string clean;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[32mgreen\x1b[0m", "green"},
      {"\x1b[1;38;5;208mbold\x1b[m", "bold"},
      {"\x1b]8;;http://x\x07link\x1b]8;;\x1b\\", "link"},
      {"\x1b(Bcharset", "charset"},
      {"cursor\x1b[2K\rback", "cursorback"},
      {"tab\there", "tab here"},
      {"bell\x07 nul\x00 del\x7f"s, "bell nul del"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"c1 \xC2\x9B" "31m", "c1 31m"},
      {"é 日本 🌸", "é 日本 🌸"},
      {"unfinished \x1b[12", "unfinished "},
  };
  for (const auto& c : cases) EXPECT_EQ(dev::clean_output_line(c.raw), c.clean) << c.raw;
}

TEST(OutputLines, LevelsByServiceStreamAndText) {
  // For Functions the stream alone decides. Frontend stderr is Error too, but its stdout is
  // searched for words in all lower or all upper case, so "Error" and "Warning" stay Info. Error
  // is tested before warn, so a line with both is Error.
  struct Case {
    ServiceKind kind;
    dev::OutputStream stream;
    std::string line;
    LogLevel level;
  } cases[] = {
      {ServiceKind::Functions, dev::OutputStream::Stdout, "error: x", LogLevel::Info},
      {ServiceKind::Functions, dev::OutputStream::Stderr, "fine", LogLevel::Error},
      {ServiceKind::Frontend, dev::OutputStream::Stderr, "fine", LogLevel::Error},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "an error here", LogLevel::Error},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "ERROR", LogLevel::Error},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "Error only capitalised", LogLevel::Info},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "warning: x", LogLevel::Warn},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "WARN x", LogLevel::Warn},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "Warning stays", LogLevel::Info},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "error and warn", LogLevel::Error},
      {ServiceKind::Frontend, dev::OutputStream::Stdout, "ok", LogLevel::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(dev::classify_output_line(c.kind, c.stream, c.line), c.level) << c.line;
}

}  // namespace
