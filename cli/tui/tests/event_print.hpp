// Test support: readable forms of terminal events in test failure messages.
#pragma once

#include <ostream>

#include "cli/tui/events.hpp"

namespace brisendal::tui::events {

// Writes terminal events as text for GoogleTest, which finds PrintTo by argument-dependent lookup,
// so the overloads must stay in the namespace of the event types. The Event overload looks at
// which alternative is held and hands keys and mouse events to the other two.
inline void PrintTo(const KeyEvent& k, std::ostream* os) {
  *os << "Key{name=" << static_cast<int>(k.code.name) << " ch=U+" << std::hex
      << static_cast<std::uint32_t>(k.code.ch) << std::dec << " f=" << static_cast<int>(k.code.f)
      << " mods=" << static_cast<int>(k.modifiers.bits) << " kind=" << static_cast<int>(k.kind)
      << "}";
}

inline void PrintTo(const MouseEvent& m, std::ostream* os) {
  *os << "Mouse{kind=" << static_cast<int>(m.kind) << " button=" << static_cast<int>(m.button)
      << " at " << m.column << "," << m.row << " mods=" << static_cast<int>(m.modifiers.bits)
      << "}";
}

// Whatever is not a key, mouse event or resize prints as Tick, so a new alternative needs its own
// branch here.
inline void PrintTo(const Event& e, std::ostream* os) {
  if (const auto* k = std::get_if<Event::Key>(&e.value)) {
    PrintTo(*k, os);
  } else if (const auto* m = std::get_if<Event::Mouse>(&e.value)) {
    PrintTo(*m, os);
  } else if (const auto* r = std::get_if<Event::Resize>(&e.value)) {
    *os << "Resize{" << r->width << "x" << r->height << "}";
  } else {
    *os << "Tick";
  }
}

}  // namespace brisendal::tui::events
