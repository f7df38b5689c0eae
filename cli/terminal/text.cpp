/*
 * Decodes UTF-8 one code point at a time, measures the terminal columns that text takes and finds
 * where an escape sequence ends. A line's width is the sum of its spans, each measured by decoding
 * its text and adding up code point widths. Bytes that do not decode still advance by one, so
 * measuring always reaches the end of the text. Character properties come from ICU, and nothing is
 * kept between calls.
 */
#include "cli/terminal/text.hpp"

#include <unicode/uchar.h>

namespace brisendal::tui::terminal {

// The caller must pass `i` below s.size(), since the first byte is read unchecked.
Decoded decode_utf8(std::string_view s, std::size_t i) {
  // Only one byte is consumed on failure, so decoding resumes at the very next byte and a valid
  // character after a broken one is not lost.
  constexpr Decoded kInvalid{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((b0 & 0xE0) == 0xC0) { length = 2; value = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { length = 3; value = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { length = 4; value = b0 & 0x07; }
  else return kInvalid;
  // This must precede the loop, which reads the continuation bytes without a bounds check.
  if (i + length > s.size()) return kInvalid;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by sequence length: C0 AF gives 0x2F with length 2, below the minimum
  // 0x80, and is refused.
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return kInvalid;
  }
  return {value, length};
}

std::size_t escape_sequence_length(std::string_view s) {
  if (s.size() < 2) return s.size();
  const char kind = s[1];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    std::size_t i = 2;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
    // The byte that stops the scan is counted whatever it is: for ESC [ 2 J the scan stops at
    // index 3 and the length is 4.
    return i < s.size() ? i + 1 : i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // String sequences end with BEL or ST (ESC \).
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      // An ESC without a following backslash does not end the string; the scan goes on past it.
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  // ESC ( B has one intermediate and gives 3; ESC c has none and gives 2.
  std::size_t i = 1;  // ESC, intermediates, one final byte
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  return i < s.size() ? i + 1 : i;
}

std::size_t code_point_width(char32_t c) {
  if (c < 0x7F) return 1;
  const auto cp = static_cast<UChar32>(c);
  // The zero-width checks come before the East Asian width, because some combining marks, such as
  // U+3099, are also classed as wide.
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return 0;
    case U_FORMAT_CHAR:  // joiners, direction marks, the soft hyphen's kin
      return c == 0x00AD ? 1 : 0;
    default:
      break;
  }
  if (u_hasBinaryProperty(cp, UCHAR_VARIATION_SELECTOR)) return 0;
  if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
  const auto eaw = static_cast<UEastAsianWidth>(u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH));
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    columns += code_point_width(d.value);
    i += d.length;
  }
  return columns;
}

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const Span& s : spans) w += s.width();
  return w;
}

}  // namespace brisendal::tui::terminal
