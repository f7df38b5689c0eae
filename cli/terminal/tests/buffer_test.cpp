// Cell buffer: display widths, clipping at the edges, control characters and wide characters cut
// by later writes.
#include <gtest/gtest.h>

#include "cli/terminal/buffer.hpp"

namespace brisendal::tui::terminal {
namespace {

TEST(TerminalTextTest, DisplayWidths) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},          {"abc", 3},       {"日本", 4},        {"🌸 ", 3},    {"🚀", 2},
      {"⚡", 2},         {"ℹ", 1},          {"✕", 1},           {"▶", 1},      {"e\u0301", 1},
      {"⚠\uFE0F", 1},   {"a\u200Db", 2},  {"\xff\xfe", 2},    {"\xe6\x97", 2}, {"│─╭", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

// The rejected inputs are an overlong "/" (0x2F in two bytes), the surrogate U+D800 and 0x110000,
// one past the last code point.
TEST(TerminalTextTest, DecodeRejectsOverlongAndSurrogates) {
  EXPECT_EQ(decode_utf8("\xc0\xaf", 0).value, 0xFFFDu);
  EXPECT_EQ(decode_utf8("\xed\xa0\x80", 0).value, 0xFFFDu);
  EXPECT_EQ(decode_utf8("\xf4\x90\x80\x80", 0).value, 0xFFFDu);
  EXPECT_EQ(decode_utf8("\xe6\x97\xa5", 0).value, 0x65E5u);
}

TEST(TerminalBufferTest, TextIsClippedToWidthAndArea) {
  Buffer buf(Rect{0, 0, 6, 2});
  // The return value is the column after the last cell written: from column 4 only two of six
  // cells remain, so it is 6.
  EXPECT_EQ(buf.set_stringn(4, 0, "abcdef", 99, {}), 6);
  EXPECT_EQ(buf.row_text(0), "    ab");
  EXPECT_EQ(buf.set_stringn(0, 1, "abcdef", 3, {}), 3);
  EXPECT_EQ(buf.row_text(1), "abc   ");
  // Outside the area nothing is written and nothing fails.
  EXPECT_EQ(buf.set_stringn(6, 0, "x", 9, {}), 6);
  EXPECT_EQ(buf.set_stringn(0, 2, "x", 9, {}), 0);
  // At the largest 16-bit position the column comes back unchanged instead of wrapping round to 0.
  EXPECT_EQ(buf.set_stringn(65535, 65535, "x", 9, {}), 65535);
}

TEST(TerminalBufferTest, ControlCharactersNeverReachACell) {
  Buffer buf(Rect{0, 0, 12, 1});
  // The literal is split after \x9b because the hex escape would otherwise take the "d" as another
  // digit. The tab becomes one space and the carriage return fills the twelfth and last cell, so
  // the line feed has no cell left.
  buf.set_stringn(0, 0, "a\x1b[2Jb\tc\x7f\xc2\x9b" "d\r\n", 12, {});
  EXPECT_EQ(buf.row_text(0), "a\uFFFD[2Jb c\uFFFD\uFFFDd\uFFFD");
}

TEST(TerminalBufferTest, WideCharactersTakeTwoCellsAndAreNotSplit) {
  Buffer buf(Rect{0, 0, 5, 1});
  // The third character would need columns 4 and 5, but the row ends at 4, so writing stops there
  // and the last cell stays blank.
  EXPECT_EQ(buf.set_stringn(0, 0, "日本語", 99, {}), 4);
  EXPECT_EQ(buf.row_text(0), "日本 ");
  EXPECT_TRUE(buf.at(1, 0).continuation());
  // Writing into the second half of "日" blanks its first half.
  buf.set_stringn(1, 0, "x", 1, {});
  EXPECT_EQ(buf.row_text(0), " x本 ");
  // Writing over the first half of "本" blanks its second half.
  buf.set_stringn(2, 0, "y", 1, {});
  EXPECT_EQ(buf.row_text(0), " xy  ");
  EXPECT_FALSE(buf.at(3, 0).continuation());
}

TEST(TerminalBufferTest, ZeroWidthCharactersJoinThePreviousCell) {
  Buffer buf(Rect{0, 0, 3, 1});
  buf.set_stringn(0, 0, "e\u0301x", 3, {});
  EXPECT_EQ(buf.at(0, 0).symbol, "e\u0301");
  EXPECT_EQ(buf.at(1, 0).symbol, "x");
}

TEST(TerminalBufferTest, StylesLayerAndClearResets) {
  Buffer buf(Rect{0, 0, 4, 1});
  // The 10x10 area is larger than the buffer and is clipped to its four cells.
  buf.set_style(Rect{0, 0, 10, 10}, fg(Color::Red));
  buf.set_stringn(0, 0, "ab", 2, Style{}.bold());
  EXPECT_EQ(buf.at(0, 0).style, fg(Color::Red).bold());
  EXPECT_EQ(buf.at(3, 0).style, fg(Color::Red));
  // Columns 1 and 2 lose both symbol and style; "b" was in column 1, so only "a" is left in the
  // row.
  buf.clear(Rect{1, 0, 2, 1});
  EXPECT_EQ(buf.row_text(0), "a   ");
  EXPECT_EQ(buf.at(1, 0).style, Style{});
}

TEST(TerminalBufferTest, RectArithmeticSaturates) {
  // 65530 + 100 does not fit in 16 bits, so both far edges stop at 65535.
  const Rect r{65530, 65530, 100, 100};
  EXPECT_EQ(r.right(), 65535);
  EXPECT_EQ(r.bottom(), 65535);
  EXPECT_TRUE(Rect({0, 0, 1, 1}).inner(1).empty());
  EXPECT_EQ(Rect({2, 3, 10, 5}).inner(1), (Rect{3, 4, 8, 3}));
  EXPECT_TRUE(Rect({0, 0, 5, 5}).intersection(Rect{7, 7, 2, 2}).empty());
}

}  // namespace
}  // namespace brisendal::tui::terminal
