// Layout solver: lengths, minimums and percentages, spare room and too little room.
#include <gtest/gtest.h>

#include <vector>

#include "cli/terminal/layout.hpp"

namespace brisendal::tui::terminal {
namespace {

using C = Constraint;

std::vector<std::uint16_t> sizes(const std::vector<Rect>& parts, Direction d) {
  std::vector<std::uint16_t> out;
  for (const Rect& r : parts) out.push_back(d == Direction::Vertical ? r.height : r.width);
  return out;
}

TEST(TerminalLayoutTest, SplitsByConstraints) {
  struct Case {
    std::uint16_t total;
    std::vector<Constraint> constraints;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {45, {C::length(3), C::length(15), C::min(20), C::length(3)}, {3, 15, 24, 3}},
      {41, {C::length(3), C::length(15), C::min(20), C::length(3)}, {3, 15, 20, 3}},
      // Too little room: the minimum holds while lengths give way, the longest first (of equal
      // ones the later); the minimum gives way only once no length is left.
      {30, {C::length(3), C::length(15), C::min(20), C::length(3)}, {3, 4, 20, 3}},
      {24, {C::length(3), C::length(15), C::min(20), C::length(3)}, {3, 0, 20, 1}},
      {10, {C::length(3), C::length(15), C::min(20), C::length(3)}, {0, 0, 10, 0}},
      {1, {C::length(3), C::length(15), C::min(20), C::length(3)}, {0, 0, 1, 0}},
      {24, {C::length(3), C::length(7), C::length(4), C::min(10), C::length(3)}, {3, 4, 4, 10, 3}},
      {14, {C::length(3), C::min(10), C::length(3)}, {3, 10, 1}},
      {8, {C::min(3), C::min(3), C::length(2), C::percentage(50)}, {3, 3, 2, 0}},
      {4, {C::min(3), C::min(3), C::length(2)}, {3, 1, 0}},
      {0, {C::length(3), C::min(2)}, {0, 0}},
      {120, {C::percentage(30), C::percentage(70)}, {36, 84}},
      {45, {C::percentage(30), C::percentage(40), C::percentage(30)}, {14, 18, 13}},
      // Rounded percentages that leave a cell over give it to the last part.
      {120, {C::percentage(27), C::percentage(45), C::percentage(27)}, {32, 54, 34}},
      {11, {C::min(1), C::min(1), C::length(2)}, {5, 4, 2}},
      {9, {C::length(2)}, {9}},
      {5, {C::percentage(500)}, {5}},
  };
  for (const Case& c : cases) {
    for (const Direction d : {Direction::Vertical, Direction::Horizontal}) {
      const Rect area = d == Direction::Vertical ? Rect{4, 7, 11, c.total} : Rect{4, 7, c.total, 11};
      const auto parts = split(area, d, c.constraints);
      EXPECT_EQ(sizes(parts, d), c.expected) << "total " << c.total;
      // Parts sit edge to edge inside the area.
      std::uint16_t at = d == Direction::Vertical ? area.y : area.x;
      for (const Rect& p : parts) {
        EXPECT_EQ(d == Direction::Vertical ? p.y : p.x, at);
        at += d == Direction::Vertical ? p.height : p.width;
        EXPECT_EQ(p.intersection(area), p.empty() ? p.intersection(area) : p);
      }
    }
  }
}

TEST(TerminalLayoutTest, NoConstraintsGiveNoParts) {
  EXPECT_TRUE(split(Rect{0, 0, 10, 10}, Direction::Vertical, std::span<const Constraint>{}).empty());
}

}  // namespace
}  // namespace brisendal::tui::terminal
