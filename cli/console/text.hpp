// Terminal text measures: the columns a UTF-8 text takes on screen (escape sequences take none,
// wide characters two), padding by those columns, and a printable form of untrusted text.
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisendal::console {

// Columns `text` takes: CSI escape sequences ("\x1b[32m") and zero-width code points (combining
// marks, variation selectors, joiners) take none, East Asian wide characters and emoji two, every
// other code point (and every byte of invalid UTF-8) one.
std::size_t display_width(std::string_view text);

// `text` followed by blanks up to `columns` columns; a wider text is left whole.
std::string pad_to(std::string_view text, std::size_t columns);

// `text` with every control character (C0, DEL, C1) written as a visible escape ("\x1b", "\n"),
// so text from elsewhere cannot move the cursor or restyle the terminal.
std::string printable(std::string_view text);

// `text` cut to at most `columns` columns, ending in "…" when cut.
std::string fit_to(std::string_view text, std::size_t columns);

}  // namespace brisendal::console
