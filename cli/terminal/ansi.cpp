#include "cli/terminal/ansi.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brisendal::tui::terminal {
namespace {

// Foreground code of a named colour; the background code is ten more.
int fg_code(Color c) {
  switch (c) {
    case Color::Reset: return 39;
    case Color::Black: return 30;
    case Color::Red: return 31;
    case Color::Green: return 32;
    case Color::Yellow: return 33;
    case Color::Blue: return 34;
    case Color::Magenta: return 35;
    case Color::Cyan: return 36;
    case Color::Gray: return 37;
    case Color::DarkGray: return 90;
    case Color::LightRed: return 91;
    case Color::LightGreen: return 92;
    case Color::LightYellow: return 93;
    case Color::LightBlue: return 94;
    case Color::LightMagenta: return 95;
    case Color::LightCyan: return 96;
    case Color::White: return 97;
  }
  return 39;
}

// Whether every terminal gives `symbol` the columns we count: ASCII, the alphabets below U+2000,
// box drawing and block elements. Terminals disagree on symbols and emoji, so after one of those
// the next write moves the cursor itself and the rest of the row stays in its place.
bool width_agreed(std::string_view symbol) {
  for (std::size_t i = 0; i < symbol.size();) {
    const Decoded d = decode_utf8(symbol, i);
    i += d.length;
    if (d.value < 0x2000 || (d.value >= 0x2500 && d.value <= 0x259F)) continue;
    return false;
  }
  return true;
}

void move_to(std::uint16_t x, std::uint16_t y, std::string& out) {
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
}

}  // namespace

std::string sgr(const Style& style) {
  std::string out = "\x1b[0";
  if (has(style.modifiers, Modifier::Bold)) out += ";1";
  if (has(style.modifiers, Modifier::Underlined)) out += ";4";
  if (style.fg && *style.fg != Color::Reset) fmt::format_to(std::back_inserter(out), ";{}", fg_code(*style.fg));
  if (style.bg && *style.bg != Color::Reset) fmt::format_to(std::back_inserter(out), ";{}", fg_code(*style.bg) + 10);
  out += 'm';
  return out;
}

void append_diff(const Buffer& previous, const Buffer& next, std::string& out) {
  const Rect area = next.area();
  const bool comparable = previous.area() == area;
  std::optional<Style> current_style;
  // Where the terminal cursor stands after the last symbol written, when known.
  Position cursor;
  bool cursor_known = false;
  for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
    for (std::uint16_t x = area.left(); x < area.right(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.continuation()) continue;
      const bool wide = x + 1 < area.right() && next.at(x + 1, y).continuation();
      bool changed = !comparable || !(previous.at(x, y) == cell);
      // A wide character is written again when its second half changed underneath.
      if (!changed && wide) changed = !(previous.at(x + 1, y) == next.at(x + 1, y));
      if (!changed) continue;
      if (!cursor_known || cursor.x != x || cursor.y != y) move_to(x, y, out);
      if (!current_style || !(*current_style == cell.style)) {
        out += sgr(cell.style);
        current_style = cell.style;
      }
      out += cell.symbol;
      cursor = Position{static_cast<std::uint16_t>(x + 1), y};
      cursor_known = !wide && width_agreed(cell.symbol);
    }
  }
  if (current_style) out += "\x1b[0m";
}

void append_cursor(const std::optional<Position>& cursor, Rect area, std::string& out) {
  if (!cursor || area.empty()) {
    out += "\x1b[?25l";
    return;
  }
  const auto x = std::clamp<std::uint16_t>(cursor->x, area.left(), static_cast<std::uint16_t>(area.right() - 1));
  const auto y = std::clamp<std::uint16_t>(cursor->y, area.top(), static_cast<std::uint16_t>(area.bottom() - 1));
  move_to(x, y, out);
  out += "\x1b[?25h";
}

}  // namespace brisendal::tui::terminal
