// Small UTF-8 and Unicode-class helpers for the platform's name rules (keys, namespaces,
// collection names, identifiers). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::unicode {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Position and length of the first invalid sequence, for error descriptions.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;  // nullopt: the input ended in the middle of a sequence
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// A letter or digit in the Unicode sense: the Alphabetic property or general category Nd, Nl, No.
bool is_alphanumeric(char32_t c);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// The text with control characters (C0, DEL) written as escapes, for log lines.
std::string escape_control(std::string_view text);

}  // namespace platform::unicode
