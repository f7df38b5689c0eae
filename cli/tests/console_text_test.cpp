// Display widths, padding, printable forms and cutting of terminal text.
#include <gtest/gtest.h>

#include "cli/console/text.hpp"

namespace brisendal::console {
namespace {

TEST(ConsoleText, DisplayWidth) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"Dev Server", 10},
      {"● Online", 8},
      {"✗ Unavailable", 13},
      {"\x1b[32m● Online\x1b[0m", 8},
      {"\x1b[31m\x1b[1mx\x1b[0m", 1},
      {"é", 1},
      {"e\xcc\x81", 1},       // e and a combining accent
      {"🗄️", 2},              // emoji and variation selector
      {"日本", 4},
      {"\xff\xfe", 2},        // invalid bytes count one column each
      {"\x1b[", 2},           // an unfinished escape is text
      {"← Back", 6},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(ConsoleText, PadToCountsVisibleColumns) {
  EXPECT_EQ(pad_to("ab", 4), "ab  ");
  EXPECT_EQ(pad_to("\x1b[32mab\x1b[0m", 4), "\x1b[32mab\x1b[0m  ");
  EXPECT_EQ(pad_to("✗ Unavailable", 11), "✗ Unavailable");
  EXPECT_EQ(pad_to("", 2), "  ");
}

TEST(ConsoleText, PrintableEscapesControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é", "plain é"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m", "\\x9b31m"},  // C1 control sequence introducer
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << shown;
}

TEST(ConsoleText, FitToCutsByColumns) {
  EXPECT_EQ(fit_to("abcdef", 6), "abcdef");
  EXPECT_EQ(fit_to("abcdef", 4), "abc…");
  EXPECT_EQ(fit_to("日本語", 4), "日…");
  EXPECT_EQ(fit_to("abc", 0), "");
}

}  // namespace
}  // namespace brisendal::console
