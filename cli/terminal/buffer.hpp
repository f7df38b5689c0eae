// The cell buffer a frame is drawn into: one cell per screen column and row with its symbol and
// style, wide characters taking two cells. Every write is clipped to the buffer's area, and text
// never puts a control character into a cell. Thread rule: one owner; no locking.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/terminal/style.hpp"
#include "cli/terminal/text.hpp"

namespace brisendal::tui::terminal {

// A rectangle of cells. Edges saturate at 65,535, so no arithmetic on a rectangle wraps.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  constexpr std::uint16_t left() const { return x; }
  constexpr std::uint16_t top() const { return y; }
  constexpr std::uint16_t right() const { return sat(std::uint32_t{x} + width); }
  constexpr std::uint16_t bottom() const { return sat(std::uint32_t{y} + height); }
  constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  constexpr bool empty() const { return width == 0 || height == 0; }

  // This rectangle shrunk by `margin` cells on each side (empty when too small).
  constexpr Rect inner(std::uint16_t margin) const {
    const std::uint32_t twice = std::uint32_t{margin} * 2;
    if (width < twice || height < twice) return Rect{sat(std::uint32_t{x} + margin), sat(std::uint32_t{y} + margin), 0, 0};
    return Rect{sat(std::uint32_t{x} + margin), sat(std::uint32_t{y} + margin),
                static_cast<std::uint16_t>(width - twice), static_cast<std::uint16_t>(height - twice)};
  }

  // The part of this rectangle inside `other` (empty when they do not meet).
  constexpr Rect intersection(const Rect& other) const {
    const std::uint16_t l = std::max(left(), other.left());
    const std::uint16_t t = std::max(top(), other.top());
    const std::uint16_t r = std::min(right(), other.right());
    const std::uint16_t b = std::min(bottom(), other.bottom());
    if (r <= l || b <= t) return Rect{l, t, 0, 0};
    return Rect{l, t, static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
  }

  constexpr bool contains(std::uint16_t cx, std::uint16_t cy) const {
    return cx >= left() && cx < right() && cy >= top() && cy < bottom();
  }

  friend constexpr bool operator==(const Rect&, const Rect&) = default;

 private:
  static constexpr std::uint16_t sat(std::uint32_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v); }
};

struct Position {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend constexpr bool operator==(const Position&, const Position&) = default;
};

// One screen cell. A wide character sits in its first cell; the cell after it is a continuation
// with an empty symbol, which the renderer skips.
struct Cell {
  std::string symbol = " ";
  Style style;  // fully resolved when drawn: unset colours mean the terminal's default

  bool continuation() const { return symbol.empty(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Blank cells with no style, same area.
  void reset();
  // A blank buffer of a new area.
  void resize(Rect area);

  // The cell at an absolute position; positions outside the area are not asked for.
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

  // Lays `style` over every cell of `area` (clipped).
  void set_style(Rect area, const Style& style);
  // Blank cells with no style over `area` (clipped).
  void clear(Rect area);

  // Writes `text` from (x, y) rightwards in `style` (laid over each cell's style), at most
  // `max_width` columns and never past the area's right edge; returns the column after the last
  // cell written. Control characters show as U+FFFD (a tab as a blank); a wide character that does
  // not fit whole is left out; zero-width characters join the character before them.
  std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                            std::size_t max_width, const Style& style);
  // The spans of `line` one after another (each over the line's style); returns the column after.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width);

  // Puts one symbol of the given width (1 or 2) at (x, y), mending wide characters it cuts into.
  void put(std::uint16_t x, std::uint16_t y, std::string symbol, std::size_t width, const Style& style);

  // The symbols of one row, continuations left out, trailing blanks kept (for tests and logs).
  std::string row_text(std::uint16_t y) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + static_cast<std::uint16_t>(x - area_.x);
  }

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace brisendal::tui::terminal
