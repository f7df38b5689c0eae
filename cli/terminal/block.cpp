/*
 * Draws a frame in layers: base style, straight edges, corners, then the title. The order matters,
 * because the edges run through the corner cells and the title replaces part of the top edge. The
 * area is clipped to the buffer first, so a block reaching past it gets its border at the visible
 * edge.
 */
#include "cli/terminal/block.hpp"

#include <algorithm>

namespace brisendal::tui::terminal {

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const bool rounded = border_type == BorderType::Rounded;
  const char* top_left = rounded ? "╭" : "┌";
  const char* top_right = rounded ? "╮" : "┐";
  const char* bottom_left = rounded ? "╰" : "└";
  const char* bottom_right = rounded ? "╯" : "┘";
  const std::uint16_t l = area.left();
  const std::uint16_t t = area.top();
  const auto r = static_cast<std::uint16_t>(area.right() - 1);
  const auto b = static_cast<std::uint16_t>(area.bottom() - 1);
  // right() saturates at 65,535, so r is at most 65,534 and x passes it without wrapping.
  for (std::uint16_t x = l; x <= r; ++x) {
    buf.put(x, t, "─", 1, border_style);
    buf.put(x, b, "─", 1, border_style);
  }
  for (std::uint16_t y = t; y <= b; ++y) {
    buf.put(l, y, "│", 1, border_style);
    buf.put(r, y, "│", 1, border_style);
  }
  buf.put(l, t, top_left, 1, border_style);
  buf.put(r, t, top_right, 1, border_style);
  buf.put(l, b, bottom_left, 1, border_style);
  buf.put(r, b, bottom_right, 1, border_style);

  if (!title || area.width <= 2) return;
  // Both corners stay free: width 20 leaves room 18, so a 5-column title gets offset 6 centred or
  // 13 right-aligned.
  const std::size_t room = area.width - 2u;
  const std::size_t w = std::min(title->width(), room);
  std::size_t offset = 0;
  const Alignment a = title->alignment.value_or(title_alignment);
  if (a == Alignment::Center) offset = (room - w) / 2;
  if (a == Alignment::Right) offset = room - w;
  buf.set_line(static_cast<std::uint16_t>(l + 1 + offset), t, *title, w);
}

}  // namespace brisendal::tui::terminal
