// The escape sequences that bring a terminal showing one buffer to showing the next: only the cells
// that changed, with cursor moves and colour changes in between. Cell symbols never hold control
// characters, so nothing from drawn text can act on the terminal. Thread rule: pure functions.
#pragma once

#include <optional>
#include <string>

#include "cli/terminal/buffer.hpp"

namespace brisendal::tui::terminal {

// The select-graphic-rendition sequence that sets exactly `style` (from a reset).
std::string sgr(const Style& style);

// Appends to `out` the sequences that turn the screen from `previous` into `next` (both of the
// same area), ending with the colours reset.
void append_diff(const Buffer& previous, const Buffer& next, std::string& out);

// Appends the sequences that hide the cursor, or show it at `cursor` (clamped to `area`).
void append_cursor(const std::optional<Position>& cursor, Rect area, std::string& out);

}  // namespace brisendal::tui::terminal
