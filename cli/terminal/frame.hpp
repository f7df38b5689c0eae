// One frame being drawn: the buffer of the whole screen, its area and where the terminal cursor
// should stand afterwards (hidden unless set). Thread rule: lives inside one draw call.
#pragma once

#include <optional>

#include "cli/terminal/buffer.hpp"

namespace brisendal::tui::terminal {

class Frame {
 public:
  explicit Frame(Buffer& buffer) : buffer_(buffer) {}

  // The whole screen.
  Rect area() const { return buffer_.area(); }
  Buffer& buffer() { return buffer_; }
  const Buffer& buffer() const { return buffer_; }

  // Draws any widget (a type with render(Rect, Buffer&)) into `area`.
  template <class Widget>
  void render_widget(const Widget& widget, Rect area) {
    widget.render(area, buffer_);
  }

  // Shows the cursor at (x, y) after this frame; a position outside the screen is kept inside it.
  void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = Position{x, y}; }
  const std::optional<Position>& cursor() const { return cursor_; }

 private:
  Buffer& buffer_;
  std::optional<Position> cursor_;
};

}  // namespace brisendal::tui::terminal
