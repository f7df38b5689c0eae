/*
 * Turns constraints into adjacent rectangles in three steps: work out what each part asks for,
 * settle the difference from the available length, then place the parts along the chosen
 * direction. With at least one constraint, the settled sizes add up to exactly that length, so the
 * parts cover the area without gaps. Parts may end up with size zero but are still returned, which
 * keeps results matched to constraints by index.
 */
#include "cli/terminal/layout.hpp"

#include <algorithm>

namespace brisendal::tui::terminal {
namespace {

// Stops at 65,535 like the edges of Rect, so a part's origin cannot wrap to the start of the
// screen.
std::uint16_t add_saturating(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t sum = std::uint32_t{a} + b;
  return sum > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(sum);
}

}  // namespace

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
  const std::uint32_t total = direction == Direction::Vertical ? area.height : area.width;
  const std::size_t n = constraints.size();
  std::vector<std::uint32_t> sizes(n, 0);
  std::uint64_t asked = 0;
  std::size_t min_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Constraint& c = constraints[i];
    switch (c.kind) {
      case Constraint::Kind::Length:
        sizes[i] = c.value;
        break;
      case Constraint::Kind::Min:
        sizes[i] = c.value;
        ++min_count;
        break;
      case Constraint::Kind::Percentage: {
        const std::uint32_t p = std::min<std::uint32_t>(c.value, 100);
        // Adding 50 rounds to nearest, so the asks can overshoot: two 50% parts of 25 ask 13 each,
        // and the later one is then cut to 12.
        sizes[i] = (total * p + 50) / 100;
        break;
      }
    }
    asked += sizes[i];
  }

  if (asked < total && n > 0) {
    std::uint32_t extra = static_cast<std::uint32_t>(total - asked);
    if (min_count == 0) {
      sizes[n - 1] += extra;
    } else {
      // With total 20 and asks of length 3, min 5 and min 5, extra is 7: each is 3 and odd is 1,
      // giving 3, 9 and 8.
      const std::uint32_t each = extra / static_cast<std::uint32_t>(min_count);
      std::uint32_t odd = extra % static_cast<std::uint32_t>(min_count);
      for (std::size_t i = 0; i < n; ++i) {
        if (constraints[i].kind != Constraint::Kind::Min) continue;
        sizes[i] += each + (odd > 0 ? 1 : 0);
        if (odd > 0) --odd;
      }
    }
  } else if (asked > total) {
    std::uint64_t excess = asked - total;
    // Takes as much of the excess as this part holds before another is touched. Length 6, length 8
    // and min 3 in 10 cells have an excess of 7, all taken from the 8, leaving 6, 1 and 3.
    const auto give_way = [&](std::size_t i) {
      const std::uint32_t cut = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizes[i], excess));
      sizes[i] -= cut;
      excess -= cut;
    };
    // Percentages first, from the last part backwards.
    for (std::size_t i = n; i-- > 0 && excess > 0;) {
      if (constraints[i].kind == Constraint::Kind::Percentage) give_way(i);
    }
    // Then lengths, the longest first (of equal ones the later).
    std::vector<std::size_t> lengths;
    // Collected backwards because the stable sort keeps this order among equal lengths, which puts
    // the later one first.
    for (std::size_t i = n; i-- > 0;) {
      if (constraints[i].kind == Constraint::Kind::Length) lengths.push_back(i);
    }
    std::stable_sort(lengths.begin(), lengths.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    for (std::size_t k = 0; k < lengths.size() && excess > 0; ++k) give_way(lengths[k]);
    // Minimums last, from the last part backwards.
    for (std::size_t i = n; i-- > 0 && excess > 0;) {
      if (constraints[i].kind == Constraint::Kind::Min) give_way(i);
    }
  }

  std::vector<Rect> parts;
  parts.reserve(n);
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto start = static_cast<std::uint16_t>(std::min(offset, total));
    const auto size = static_cast<std::uint16_t>(std::min(sizes[i], total - start));
    offset = start + size;
    if (direction == Direction::Vertical) {
      parts.push_back(Rect{area.x, add_saturating(area.y, start), area.width, size});
    } else {
      parts.push_back(Rect{add_saturating(area.x, start), area.y, size, area.height});
    }
  }
  return parts;
}

}  // namespace brisendal::tui::terminal
