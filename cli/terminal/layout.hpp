// Splits a rectangle into rows or columns by length, minimum and percentage constraints.
// Thread rule: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cli/terminal/buffer.hpp"

namespace brisendal::tui::terminal {

enum class Direction : std::uint8_t { Vertical, Horizontal };

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage };
  Kind kind;
  std::uint16_t value;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  // Percent of the whole; values above 100 count as 100.
  static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

// One part per constraint, in order, edge to edge from the area's start. Each part first gets what
// its constraint asks (a percentage rounded to the nearest cell). Room left over goes to the
// minimum constraints (shared evenly, the first ones taking the odd cells), or to the last part
// when there are none. When the asks exceed the area, percentages give way first (from the last
// part backwards), then lengths (the longest first, of equal ones the later), and minimums last
// (from the last part backwards), so a minimum holds as long as any length can still shrink and
// the parts always fit inside the area.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);

inline std::vector<Rect> split(Rect area, Direction direction, std::initializer_list<Constraint> constraints) {
  return split(area, direction, std::span<const Constraint>(constraints.begin(), constraints.size()));
}

}  // namespace brisendal::tui::terminal
