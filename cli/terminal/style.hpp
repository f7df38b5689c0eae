// Cell styles of the terminal layer: the terminal's named colours, text modifiers and a style that
// layers over another (unset parts keep what lies below). Thread rule: plain values.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/terminal/color.hpp"

namespace brisendal::tui::terminal {

// The terminal's named colours (Reset is the terminal's own default colour).
using tui::Color;

// Text modifiers, combinable as bits.
enum class Modifier : std::uint8_t {
  None = 0,
  Bold = 1 << 0,
  Underlined = 1 << 1,
};

constexpr Modifier operator|(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr bool has(Modifier set, Modifier m) { return (set & m) != Modifier::None; }

// A style: foreground, background and modifiers. Unset colours keep the colour below when the
// style is laid over another (patch); modifiers add up.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  Modifier modifiers = Modifier::None;

  constexpr Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
  constexpr Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
  constexpr Style bold() const { Style s = *this; s.modifiers = s.modifiers | Modifier::Bold; return s; }
  constexpr Style underlined() const {
    Style s = *this;
    s.modifiers = s.modifiers | Modifier::Underlined;
    return s;
  }

  // This style with `over` laid on top of it.
  constexpr Style patch(const Style& over) const {
    Style out = *this;
    if (over.fg) out.fg = over.fg;
    if (over.bg) out.bg = over.bg;
    out.modifiers = out.modifiers | over.modifiers;
    return out;
  }

  friend constexpr bool operator==(const Style&, const Style&) = default;
};

constexpr Style fg(Color c) { return Style{}.with_fg(c); }

}  // namespace brisendal::tui::terminal
