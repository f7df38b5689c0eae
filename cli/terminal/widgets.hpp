// The widgets frames are drawn with: paragraphs (lines without wrapping), lists (one item a row),
// tabs, gauges (a bar filled in proportion to a ratio, with a label) and a clearing widget. Each
// draws only inside the area it is given and inside the buffer. Thread rule: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/terminal/block.hpp"

namespace brisendal::tui::terminal {

// Lines drawn from the top of the area (inside the block, if any), one row each, cut at the right.
struct Paragraph {
  std::vector<Line> lines;
  std::optional<Block> block;
  Style style;  // laid over the whole area, under the lines
  Alignment alignment = Alignment::Left;

  void render(Rect area, Buffer& buf) const;
};

struct ListItem {
  Line line;
  Style style;  // laid over the item's whole row, under its spans
};

// Items drawn from the top of the inside, one row each; rows that do not fit are left out.
struct List {
  std::vector<ListItem> items;
  std::optional<Block> block;
  Style style;

  void render(Rect area, Buffer& buf) const;
};

// Tab titles in a row, each padded by a blank on either side, separated by the divider; the
// selected title is drawn with the highlight style over the base style.
struct Tabs {
  std::vector<Line> titles;
  std::size_t selected = 0;
  std::optional<Block> block;
  Style style;
  Style highlight_style;
  std::string divider = "│";

  void render(Rect area, Buffer& buf) const;
};

// A bar filling `ratio` of the inside's width, with a label centred on its middle row. Filled cells
// take the gauge style's foreground as their background. With `use_unicode` the cell at the edge
// of the fill shows the fraction as a Unicode eighth-block; without it the fill is rounded to whole
// cells.
struct Gauge {
  double ratio = 0;  // drawn limited to 0..1
  std::optional<Span> label;  // default: the ratio in whole percent ("42%")
  std::optional<Block> block;
  Style style;
  Style gauge_style;
  bool use_unicode = false;

  void render(Rect area, Buffer& buf) const;
};

// Blanks every cell of the area (before an overlay is drawn on top).
struct Clear {
  void render(Rect area, Buffer& buf) const { buf.clear(area); }
};

// The column where a line of `width` columns starts in `area` under `alignment`.
std::uint16_t aligned_x(Rect area, std::size_t width, Alignment alignment);

}  // namespace brisendal::tui::terminal
