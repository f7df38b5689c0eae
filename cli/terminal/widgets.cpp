/*
 * Draws paragraphs, lists, tabs and gauges into a cell buffer. Each render first has its area
 * clipped, styled and framed by one shared helper, and stops if no room is left inside. Text is
 * then placed by alignment and written with the columns left in that inner area as its limit, so
 * what does not fit is cut. Positions are absolute buffer coordinates, and styles go from the
 * widget's base to the more specific ones, so the order of the calls matters.
 */
#include "cli/terminal/widgets.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace brisendal::tui::terminal {
namespace {

// Clips `area` to the buffer, fills it with the widget's base style and draws its block; yields
// the area left inside the block (empty when nothing more can be drawn).
Rect begin_widget(const std::optional<Block>& block, const Style& style, Rect area, Buffer& buf) {
  // The block is drawn round the clipped area, not the requested one: 9x9 at 10,6 in a buffer that
  // ends at 14,9 becomes a complete 4x3 frame.
  area = area.intersection(buf.area());
  if (area.empty()) return area;
  buf.set_style(area, style);
  if (!block) return area;
  block->render(area, buf);
  return Block::inner(area);
}

// Where `line` starts; a left-aligned line is not measured (log lines can be long).
std::uint16_t line_x(Rect area, const Line& line, Alignment alignment) {
  // Left alignment needs no width, which saves decoding the whole text just to place it.
  return alignment == Alignment::Left ? area.x : aligned_x(area, line.width(), alignment);
}

}  // namespace

std::uint16_t aligned_x(Rect area, std::size_t width, Alignment alignment) {
  // Besides placing text that is too wide at the left edge, this keeps the unsigned subtraction
  // below from wrapping.
  if (width >= area.width) return area.x;
  const std::size_t room = area.width - width;
  switch (alignment) {
    case Alignment::Left: return area.x;
    // An odd column goes to the right: width 2 in 7 leaves 5, and the text starts 2 columns in.
    case Alignment::Center: return static_cast<std::uint16_t>(area.x + room / 2);
    case Alignment::Right: return static_cast<std::uint16_t>(area.x + room);
  }
  return area.x;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  const Rect inside = begin_widget(block, style, area, buf);
  if (inside.empty()) return;
  std::uint16_t y = inside.top();
  for (const Line& line : lines) {
    // Each line takes one row; those past the bottom are dropped.
    if (y >= inside.bottom()) break;
    const std::uint16_t x = line_x(inside, line, line.alignment.value_or(alignment));
    buf.set_line(x, y, line, inside.right() - x);
    ++y;
  }
}

void List::render(Rect area, Buffer& buf) const {
  const Rect inside = begin_widget(block, style, area, buf);
  if (inside.empty()) return;
  std::uint16_t y = inside.top();
  for (const ListItem& item : items) {
    if (y >= inside.bottom()) break;
    const Rect row{inside.x, y, inside.width, 1};
    // The row is styled across its full width before the text is written, so the text's own styles
    // end up on top.
    buf.set_style(row, item.style);
    const std::uint16_t x = line_x(row, item.line, item.line.alignment.value_or(Alignment::Left));
    buf.set_line(x, y, item.line, row.right() - x);
    ++y;
  }
}

void Tabs::render(Rect area, Buffer& buf) const {
  const Rect inside = begin_widget(block, style, area, buf);
  if (inside.empty()) return;
  std::uint16_t x = inside.left();
  const std::uint16_t y = inside.top();
  // `x` is captured by reference, so the room shrinks as the row fills. It must not pass the right
  // edge, where the difference would turn negative and become a huge size; the checks between
  // writes also end the row once it is full.
  const auto room = [&] { return static_cast<std::size_t>(inside.right() - x); };
  for (std::size_t i = 0; i < titles.size() && x < inside.right(); ++i) {
    x = buf.set_stringn(x, y, " ", room(), style);
    if (x >= inside.right()) break;
    // A copy, because render is const and the style is changed below.
    Line title = titles[i];
    title.style = style.patch(title.style);
    if (i == selected) title.style = title.style.patch(highlight_style);
    const std::uint16_t start = x;
    x = buf.set_line(x, y, title, room());
    // The highlight is applied again over the written columns because spans with a style of their
    // own would otherwise cover it.
    if (i == selected) buf.set_style(Rect{start, y, static_cast<std::uint16_t>(x - start), 1}, highlight_style);
    if (x >= inside.right()) break;
    x = buf.set_stringn(x, y, " ", room(), style);
    if (i + 1 < titles.size() && x < inside.right()) x = buf.set_stringn(x, y, divider, room(), style);
  }
}

void Gauge::render(Rect area, Buffer& buf) const {
  const Rect bar = begin_widget(block, style, area, buf);
  if (bar.empty()) return;
  buf.set_style(bar, gauge_style);

  // NaN and infinities count as empty; clamp alone would let NaN through to the integer
  // conversions.
  const double r = std::isfinite(ratio) ? std::clamp(ratio, 0.0, 1.0) : 0.0;
  const double filled = bar.width * r;
  // Rounding down leaves the fraction for the edge cell. With 3.5 columns, unicode fills 3 and
  // adds a half block, while plain mode rounds to 4.
  const auto whole = static_cast<std::uint16_t>(use_unicode ? std::floor(filled) : std::round(filled));
  const auto end = static_cast<std::uint16_t>(bar.left() + std::min<std::uint16_t>(whole, bar.width));
  Style fill;
  // Filled cells hold a blank, so only their background shows; the two colours are therefore
  // swapped.
  fill.fg = gauge_style.bg.value_or(Color::Reset);
  fill.bg = gauge_style.fg.value_or(Color::Reset);
  fill.modifiers = gauge_style.modifiers;
  // Eighth blocks from one eighth to seven eighths.
  static constexpr const char* kEighths[] = {"▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  for (std::uint16_t y = bar.top(); y < bar.bottom(); ++y) {
    for (std::uint16_t x = bar.left(); x < end; ++x) {
      buf.put(x, y, " ", 1, Style{});
      buf.set_style(Rect{x, y, 1, 1}, fill);
    }
    if (use_unicode && end < bar.right()) {
      const int eighths = static_cast<int>(std::round((filled - std::floor(filled)) * 8));
      // A fraction such as 0.95 gives 7.6 and rounds to 8, past the end of the table, so the cell
      // is filled whole.
      if (eighths >= 8) {
        buf.put(end, y, " ", 1, Style{});
        buf.set_style(Rect{end, y, 1, 1}, fill);
      } else if (eighths > 0) {
        buf.put(end, y, kEighths[eighths - 1], 1, gauge_style);
      }
    }
  }

  // The percentage uses the clamped ratio, so 1.5 reads "100%".
  const Span text = label ? *label : Span(fmt::format("{}%", static_cast<int>(std::round(r * 100))));
  const std::size_t w = std::min<std::size_t>(text.width(), bar.width);
  const std::uint16_t lx = aligned_x(bar, w, Alignment::Center);
  // With an even height this is the lower of the two middle rows.
  const auto ly = static_cast<std::uint16_t>(bar.top() + bar.height / 2);
  // The label keeps each cell's colours (inverted over the filled part) and adds its own style.
  buf.set_stringn(lx, ly, text.content, w, text.style);
}

}  // namespace brisendal::tui::terminal
