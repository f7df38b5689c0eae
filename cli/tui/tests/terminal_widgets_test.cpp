// Basic widgets drawn into a buffer: blocks with titles, paragraphs, lists, tabs and gauges, at
// normal and at degenerate sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/terminal_widgets.hpp"

namespace brisendal::tui::terminal {
namespace {

// Collects the drawn text from top to bottom, one string per row, so a whole drawing is compared
// in one step.
std::vector<std::string> rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (std::uint16_t y = buf.area().top(); y < buf.area().bottom(); ++y) out.push_back(buf.row_text(y));
  return out;
}

// Ten cells lie between the corners. The centred three-cell title leaves seven, and the odd one
// goes to the right: three dashes before it, four after.
TEST(TerminalWidgetsTest, BlockBordersAndTitleAlignment) {
  Buffer buf(Rect{0, 0, 12, 3});
  Block block;
  block.rounded();
  block.title = Line(" T ");
  block.title_alignment = Alignment::Center;
  block.render(buf.area(), buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"╭─── T ────╮", "│          │", "╰──────────╯"}));

  Buffer plain(Rect{0, 0, 8, 2});
  Block right;
  // Ten characters meet six cells here. Even with right alignment the start of the title is kept
  // and its end is lost.
  right.title = Line(" [PAUSED] ").right_aligned();
  right.render(plain.area(), plain);
  // A title wider than the border is cut.
  EXPECT_EQ(rows(plain), (std::vector<std::string>{"┌ [PAUS┐", "└──────┘"}));
}

TEST(TerminalWidgetsTest, ParagraphAlignsAndCutsLines) {
  Buffer buf(Rect{0, 0, 7, 2});
  Paragraph p;
  p.alignment = Alignment::Center;
  // In seven columns "ab" leaves five cells, two before it and three after. The ten-letter line
  // has nothing to centre and loses its last three letters.
  p.lines = {Line("ab"), Line("abcdefghij")};
  p.render(buf.area(), buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"  ab   ", "abcdefg"}));
}

TEST(TerminalWidgetsTest, ListItemStyleCoversTheRow) {
  Buffer buf(Rect{0, 0, 6, 4});
  List list;
  list.block = Block{};
  // The borders leave two of the four rows for items, so the third item is not drawn.
  list.items = {{Line("a"), Style{}.with_bg(Color::DarkGray)}, {Line("b"), {}}, {Line("c"), {}}};
  list.render(buf.area(), buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"┌────┐", "│a   │", "│b   │", "└────┘"}));
  // Column 4 is the last one inside the border, well past the "a" in column 1, so the item's
  // background has to run on beyond its text.
  EXPECT_EQ(buf.at(4, 1).style.bg, Color::DarkGray);
  EXPECT_FALSE(buf.at(4, 2).style.bg.has_value());
}

TEST(TerminalWidgetsTest, TabsHighlightTheSelectedTitle) {
  Buffer buf(Rect{0, 0, 20, 1});
  Tabs tabs;
  tabs.titles = {Line("All"), Line("Fn")};
  tabs.selected = 1;
  tabs.style = fg(Color::White);
  tabs.highlight_style = fg(Color::Yellow).bold();
  tabs.render(buf.area(), buf);
  EXPECT_EQ(buf.row_text(0), " All │ Fn           ");
  EXPECT_EQ(buf.at(1, 0).style, fg(Color::White));
  // Each title has a space on both sides and a one-cell divider follows: "All" starts at column 1,
  // the divider is at 5 and "Fn" starts at 7.
  EXPECT_EQ(buf.at(7, 0).style, fg(Color::Yellow).bold());
}

TEST(TerminalWidgetsTest, GaugeFillsInProportion) {
  struct Case {
    double ratio;
    bool unicode;
    const char* row;
    std::uint16_t filled;
  };
  // Ratios outside 0 to 1 are limited before both the label and the fill. With ten cells, 0.35
  // covers 3.5, and only the three full cells count as filled.
  const Case cases[] = {
      {0.0, false, "    0%    ", 0},
      {0.5, false, "   50%    ", 5},
      {1.5, false, "   100%   ", 10},
      {-1.0, false, "    0%    ", 0},
      {0.33, true, "   33%    ", 3},
      {0.35, true, "   35%    ", 3},
  };
  for (const Case& c : cases) {
    Buffer buf(Rect{0, 0, 10, 1});
    Gauge g;
    g.ratio = c.ratio;
    g.use_unicode = c.unicode;
    g.gauge_style = fg(Color::Cyan);
    g.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), c.row) << c.ratio;
    std::uint16_t filled = 0;
    // The row text shows just the label and blanks, so the fill is measured by background colour.
    for (std::uint16_t x = 0; x < 10; ++x) filled += buf.at(x, 0).style.bg == Color::Cyan ? 1 : 0;
    EXPECT_EQ(filled, c.filled) << c.ratio;
  }
  // The edge cell of a fine-grained fill shows the fraction.
  Buffer buf(Rect{0, 0, 10, 1});
  Gauge g;
  g.ratio = 0.35;
  g.use_unicode = true;
  g.label = Span("");
  g.render(buf.area(), buf);
  // Cells 0 to 2 are full and half a cell is left over, which cell 3 shows as a left half block.
  EXPECT_EQ(buf.at(3, 0).symbol, "▌");
}

TEST(TerminalWidgetsTest, DegenerateAreasDrawNothingOutside) {
  // The areas are empty, a single cell, too flat to have an inside, and one that starts beyond the
  // 2 by 2 buffer. Each widget's render has to cope with all of them.
  for (const Rect area : {Rect{0, 0, 0, 0}, Rect{0, 0, 1, 1}, Rect{0, 0, 2, 1}, Rect{3, 3, 9, 9}}) {
    Buffer buf(Rect{0, 0, 2, 2});
    Block block;
    block.title = Line("long title");
    block.render(area, buf);
    Paragraph p{{Line("text")}, block};
    p.render(area, buf);
    Gauge g;
    g.ratio = 0.7;
    g.block = block;
    g.render(area, buf);
    Tabs t;
    t.titles = {Line("a"), Line("b")};
    t.block = block;
    t.render(area, buf);
    Clear{}.render(area, buf);
  }
}

}  // namespace
}  // namespace brisendal::tui::terminal
