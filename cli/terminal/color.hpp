// The terminal's named colours, as the dashboard's vocabulary tables and its drawing code name
// them. Thread rule: plain values.
#pragma once

#include <cstdint>

namespace brisendal::tui {

enum class Color : std::uint8_t {
  Reset,  // the terminal's default
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

}  // namespace brisendal::tui
