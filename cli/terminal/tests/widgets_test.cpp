// Basic widgets drawn into a buffer: blocks with titles, paragraphs, lists, tabs and gauges, at
// normal and at degenerate sizes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/terminal/widgets.hpp"

namespace brisendal::tui::terminal {
namespace {

// Reads from the buffer's own top to its bottom, so one expectation compares a whole drawing.
std::vector<std::string> rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (std::uint16_t y = buf.area().top(); y < buf.area().bottom(); ++y) out.push_back(buf.row_text(y));
  return out;
}

TEST(TerminalWidgetsTest, BlockBordersAndTitleAlignment) {
  Buffer buf(Rect{0, 0, 12, 3});
  Block block;
  block.rounded();
  block.title = Line(" T ");
  block.title_alignment = Alignment::Center;
  block.render(buf.area(), buf);
  // Ten columns lie between the corners and the title takes three. Half of the seven left over
  // rounds down to 3, so the odd dash falls on the right.
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"╭─── T ────╮", "│          │", "╰──────────╯"}));

  Buffer plain(Rect{0, 0, 8, 2});
  Block right;
  // The title is ten columns wide and only six lie between the corners, so right alignment has no
  // room to work with: the title starts at the left and loses its end.
  right.title = Line(" [PAUSED] ").right_aligned();
  right.render(plain.area(), plain);
  // A title wider than the border is cut.
  EXPECT_EQ(rows(plain), (std::vector<std::string>{"┌ [PAUS┐", "└──────┘"}));
}

TEST(TerminalWidgetsTest, ParagraphAlignsAndCutsLines) {
  Buffer buf(Rect{0, 0, 7, 2});
  Paragraph p;
  p.alignment = Alignment::Center;
  // "ab" leaves five of seven columns free, and 5 / 2 puts two blanks before it. The longer line
  // starts at column 0 and is cut, not wrapped.
  p.lines = {Line("ab"), Line("abcdefghij")};
  p.render(buf.area(), buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"  ab   ", "abcdefg"}));
}

TEST(TerminalWidgetsTest, ListItemStyleCoversTheRow) {
  Buffer buf(Rect{0, 0, 6, 4});
  List list;
  list.block = Block{};
  // The border leaves two rows for three items, so the third is dropped.
  list.items = {{Line("a"), Style{}.with_bg(Color::DarkGray)}, {Line("b"), {}}, {Line("c"), {}}};
  list.render(buf.area(), buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"┌────┐", "│a   │", "│b   │", "└────┘"}));
  // Column 4 is the last one inside the border, well past the text "a", so this shows that the
  // item's style fills the row and not just the letters.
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
  // Each title has a blank on both sides and the divider stands only between titles, which puts
  // "F" in column 7.
  EXPECT_EQ(buf.row_text(0), " All │ Fn           ");
  EXPECT_EQ(buf.at(1, 0).style, fg(Color::White));
  EXPECT_EQ(buf.at(7, 0).style, fg(Color::Yellow).bold());
}

TEST(TerminalWidgetsTest, GaugeFillsInProportion) {
  struct Case {
    double ratio;
    bool unicode;
    const char* row;
    std::uint16_t filled;
  };
  // Ratios outside 0 to 1 are clamped, in the bar as well as in the label. With unicode, 0.35 of
  // ten columns is 3.5: three cells are filled and the fourth only gets a partial block, which
  // does not count as filled.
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
    // Filled cells are recognised by their background, because the gauge swaps its two colours
    // there: the cyan foreground becomes the background. Cells under the label keep it too.
    for (std::uint16_t x = 0; x < 10; ++x) filled += buf.at(x, 0).style.bg == Color::Cyan ? 1 : 0;
    EXPECT_EQ(filled, c.filled) << c.ratio;
  }
  // The edge cell of a fine-grained fill shows the fraction.
  Buffer buf(Rect{0, 0, 10, 1});
  Gauge g;
  g.ratio = 0.35;
  g.use_unicode = true;
  // The default label "35%" would be centred on columns 3 to 5 and overwrite the edge cell checked
  // below.
  g.label = Span("");
  g.render(buf.area(), buf);
  // Half a cell is four eighths, the fourth entry in the gauge's table of blocks.
  EXPECT_EQ(buf.at(3, 0).symbol, "▌");
}

// Every widget, with a titled block, in areas too small for its borders, partly or wholly outside
// the buffer: no cell outside the area changes (the buffer is filled with a marker first).
TEST(TerminalWidgetsTest, DegenerateAreasDrawNothingOutside) {
  // The buffer does not start at 0,0, so a widget that confuses positions relative to its area
  // with absolute ones writes into the wrong cells and is caught.
  const Rect buffer_area{2, 1, 12, 8};
  const Rect areas[] = {{2, 1, 0, 0}, {2, 1, 1, 1}, {4, 3, 2, 1}, {5, 2, 1, 5},  {3, 2, 3, 3},
                        {10, 6, 9, 9}, {0, 0, 4, 4}, {20, 20, 5, 5}, {2, 1, 12, 8}};
  for (const Rect area : areas) {
    Block block;
    block.title = Line("long title");
    // The lambdas hold `area` and `block` by reference, so they must be run within this pass of
    // the loop, as they are below.
    std::vector<std::function<void(Buffer&)>> draws = {
        [&](Buffer& buf) { block.render(area, buf); },
        [&](Buffer& buf) { Paragraph{{Line("text that is longer than any area")}, block}.render(area, buf); },
        [&](Buffer& buf) {
          List list;
          list.items = {ListItem{Line("one"), {}}, ListItem{Line("two"), {}}};
          list.block = block;
          list.render(area, buf);
        },
        [&](Buffer& buf) {
          Gauge g;
          g.ratio = 0.7;
          g.block = block;
          g.use_unicode = true;
          g.render(area, buf);
        },
        [&](Buffer& buf) {
          Tabs t;
          t.titles = {Line("a"), Line("b")};
          t.block = block;
          t.render(area, buf);
        },
        [&](Buffer& buf) { Clear{}.render(area, buf); },
    };
    for (std::size_t w = 0; w < draws.size(); ++w) {
      // Each widget gets a fresh buffer, so a stray cell is blamed on the widget that drew it.
      Buffer buf(buffer_area);
      for (std::uint16_t y = buffer_area.top(); y < buffer_area.bottom(); ++y) {
        buf.set_stringn(buffer_area.x, y, std::string(buffer_area.width, '#'), buffer_area.width, {});
      }
      draws[w](buf);
      for (std::uint16_t y = buffer_area.top(); y < buffer_area.bottom(); ++y) {
        for (std::uint16_t x = buffer_area.left(); x < buffer_area.right(); ++x) {
          // For an empty area, or one wholly outside the buffer, no cell is skipped and the whole
          // buffer must be unchanged. For the area equal to the buffer all are skipped, and the
          // case only shows that drawing completes.
          if (area.contains(x, y)) continue;
          EXPECT_EQ(buf.at(x, y).symbol, "#") << "widget " << w << " area " << area.x << "," << area.y << " "
                                              << area.width << "x" << area.height << " cell " << x << "," << y;
          EXPECT_EQ(buf.at(x, y).style, Style{});
        }
      }
    }
  }
  // A block drawn where there is room does draw: the check above would see a widget drawing
  // nothing at all as well.
  Buffer buf(buffer_area);
  Block block;
  block.render(Rect{3, 2, 3, 3}, buf);
  EXPECT_EQ(buf.at(3, 2).symbol, "┌");
  // A 3x3 block at 3,2 has its last column at 5 and its last row at 4.
  EXPECT_EQ(buf.at(5, 4).symbol, "┘");
}

}  // namespace
}  // namespace brisendal::tui::terminal
