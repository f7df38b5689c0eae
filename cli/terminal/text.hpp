// Styled text of the terminal layer: spans (text with one style), lines (lists of spans) and the
// columns a text takes on screen, by Unicode's East Asian width and emoji presentation.
// Thread rule: plain values and pure functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/terminal/style.hpp"

namespace brisendal::tui::terminal {

enum class Alignment : std::uint8_t { Left, Center, Right };

// Columns one code point takes: 0 for combining marks, joiners and variation selectors, 2 for wide
// and emoji-presentation characters, 1 for everything else (control characters included; the
// buffer replaces them before they are shown).
std::size_t code_point_width(char32_t c);

// Columns `text` takes; an invalid UTF-8 byte counts as one column.
std::size_t display_width(std::string_view text);

// One code point decoded from UTF-8 at a position; an invalid byte decodes as U+FFFD, one byte long.
struct Decoded {
  char32_t value;
  std::size_t length;
};
Decoded decode_utf8(std::string_view text, std::size_t at);

// Bytes of the terminal escape sequence that starts at text[0] == ESC (the whole rest when it is
// unfinished): CSI up to its final byte, string sequences (OSC, DCS, ...) up to BEL or ST, else
// ESC, intermediates and one final byte.
std::size_t escape_sequence_length(std::string_view text);

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
  Span(const char* text, Style s = {}) : content(text), style(s) {}
  std::size_t width() const { return display_width(content); }
};

struct Line {
  std::vector<Span> spans;
  Style style;  // laid under every span's own style
  std::optional<Alignment> alignment;  // overrides the enclosing widget's alignment

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  Line(std::initializer_list<Span> s) : spans(s) {}
  Line(Span s) { spans.push_back(std::move(s)); }
  Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
  Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }

  std::size_t width() const;
  Line&& centered() && { alignment = Alignment::Center; return std::move(*this); }
  Line&& right_aligned() && { alignment = Alignment::Right; return std::move(*this); }
};

}  // namespace brisendal::tui::terminal
