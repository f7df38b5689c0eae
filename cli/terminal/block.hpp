// A block: a rectangle framed on all four sides, with rounded or plain corners, a border style, a
// title on the top border and a base style for everything inside. Thread rule: plain values.
#pragma once

#include <optional>

#include "cli/terminal/buffer.hpp"

namespace brisendal::tui::terminal {

enum class BorderType : std::uint8_t { Plain, Rounded };

struct Block {
  BorderType border_type = BorderType::Plain;
  Style border_style;
  Style style;  // laid over the whole area before the border
  std::optional<Line> title;
  Alignment title_alignment = Alignment::Left;

  Block& rounded() { border_type = BorderType::Rounded; return *this; }
  Block& plain() { border_type = BorderType::Plain; return *this; }

  // The area inside the border.
  static Rect inner(Rect area) { return area.inner(1); }
  // Draws the border and the title; the inside is left as it is.
  void render(Rect area, Buffer& buf) const;
};

}  // namespace brisendal::tui::terminal
