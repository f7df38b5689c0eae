/*
 * Stores a rectangle of styled cells row by row and writes text into it. Lines pass their spans to
 * the string writer, which decodes and measures each character and hands it to put(), where
 * clipping, style layering and the repair of split wide characters happen. A wide character holds
 * its symbol in the first cell and an empty one in the second, and writers must keep such pairs
 * whole because an empty symbol is what marks a continuation.
 */
#include "cli/terminal/buffer.hpp"

#include <utility>

namespace brisendal::tui::terminal {
namespace {

// Lead byte first, then six bits per following byte: U+2500 becomes E2 94 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

// Refills the existing cells, so their number and the area stay as they are.
void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::set_style(Rect area, const Style& style) {
  const Rect r = area.intersection(area_);
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
    for (std::uint16_t x = r.left(); x < r.right(); ++x) {
      Cell& c = cells_[index(x, y)];
      c.style = c.style.patch(style);
    }
  }
}

void Buffer::clear(Rect area) {
  const Rect r = area.intersection(area_);
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
    // Mend wide characters that straddle the cleared area's edges.
    if (r.left() > area_.left()) put(r.left(), y, " ", 1, Style{});
    // Assigned directly because put() lays its style over the old one, while clearing has to drop
    // the old style.
    for (std::uint16_t x = r.left(); x < r.right(); ++x) cells_[index(x, y)] = Cell{};
    // The first half of this character was in the cleared area, so its second half would otherwise
    // stay as an orphan continuation.
    if (r.right() < area_.right() && cells_[index(r.right(), y)].continuation()) {
      cells_[index(r.right(), y)] = Cell{};
    }
  }
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string symbol, std::size_t width, const Style& style) {
  if (!area_.contains(x, y)) return;
  // Dropped whole, since the second half would land outside the row.
  if (width == 2 && x + 1 >= area_.right()) return;
  // Writing over the second half of a wide character blanks its first half.
  if (cells_[index(x, y)].continuation() && x > area_.left()) {
    cells_[index(x - 1, y)].symbol = " ";
  }
  const std::uint16_t last = width == 2 ? x + 1 : x;
  // Writing over the first half of a wide character blanks its second half.
  if (last + 1 < area_.right() && cells_[index(last + 1, y)].continuation()) {
    cells_[index(last + 1, y)].symbol = " ";
  }
  Cell& c = cells_[index(x, y)];
  c.symbol = std::move(symbol);
  // Colours left unset in `style` keep what set_style() or an earlier write put here, and
  // modifiers accumulate.
  c.style = c.style.patch(style);
  if (width == 2) {
    Cell& next = cells_[index(x + 1, y)];
    next.symbol.clear();
    next.style = c.style;
  }
}

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                  std::size_t max_width, const Style& style) {
  if (!area_.contains(x, y)) return x;
  const std::size_t room = area_.right() - x;
  const std::size_t limit = std::min(max_width, room);
  std::size_t used = 0;
  // Where the last character went, so that zero-width characters can join it.
  std::uint16_t last_x = 0;
  bool have_last = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    i += d.length;
    char32_t c = d.value;
    // Must come before the control test, which would turn a tab into U+FFFD.
    if (c == '\t') c = ' ';
    if (control(c)) c = 0xFFFD;
    const std::size_t w = code_point_width(c);
    // Tested before the limit, so a combining mark still joins the last character when the columns
    // are used up. One with no character before it in this call is dropped.
    if (w == 0) {
      if (have_last) append_utf8(cells_[index(last_x, y)].symbol, c);
      continue;
    }
    // Stops at the first character that does not fit, even if a later one is narrower: with limit
    // 2, a narrow then a wide character uses 1 column, as 1 + 2 > 2.
    if (used + w > limit) break;
    std::string symbol;
    append_utf8(symbol, c);
    const auto cx = static_cast<std::uint16_t>(x + used);
    put(cx, y, std::move(symbol), w, style);
    last_x = cx;
    have_last = true;
    used += w;
  }
  return static_cast<std::uint16_t>(x + used);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width) {
  std::size_t left = max_width;
  for (const Span& span : line.spans) {
    if (left == 0) break;
    const std::uint16_t end = set_stringn(x, y, span.content, left, line.style.patch(span.style));
    // Charges the columns really written, which can be fewer than the span's own width.
    left -= std::min<std::size_t>(left, end - x);
    x = end;
    if (x >= area_.right()) break;
  }
  return x;
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y < area_.top() || y >= area_.bottom()) return out;
  for (std::uint16_t x = area_.left(); x < area_.right(); ++x) out += cells_[index(x, y)].symbol;
  return out;
}

}  // namespace brisendal::tui::terminal
