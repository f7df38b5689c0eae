/*
 * Walks UTF-8 text one code point at a time to measure, pad, escape or cut it for a terminal.
 * Measuring skips a whole CSI sequence first, then decodes the next code point and adds its zero,
 * one or two columns. Padding and cutting start from that measure, while escaping looks at control
 * characters alone. Each step advances by at least one byte, even on broken UTF-8, so the loops
 * end.
 */
#include "cli/console/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace brisendal::console {
namespace {

// One decoded code point and the bytes it took; an invalid byte decodes as itself, one byte long.
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};

// Needs i < s.size(). The lead byte gives the length and the top bits, and each following byte
// adds six more: E2 80 A6 starts as 0x02, becomes 0x80, then 0x2026.
CodePoint decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  if ((b0 & 0xE0) == 0xC0) { length = 2; value = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { length = 3; value = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { length = 4; value = b0 & 0x07; }
  else return {b0, 1, false};
  if (i + length > s.size()) return {b0, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up here, so decoding resumes at the very next byte and a valid
    // character right after a broken one is still found.
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

bool zero_width(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x1FA70 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD) ||
         c == 0x2705 || c == 0x2728 || c == 0x274C;
}

// Length of the CSI sequence starting at `i` ("\x1b[" parameters, final byte), or 0.
std::size_t csi_length(std::string_view s, std::size_t i) {
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  for (std::size_t k = i + 2; k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b >= 0x40 && b <= 0x7E) return k - i + 1;
    // A byte that is neither a parameter nor a final one breaks the sequence; the escape byte is
    // then measured like other text, as one column.
    if (b < 0x20 || b > 0x3F) return 0;
  }
  return 0;
}

std::size_t width_of(const CodePoint& cp) {
  if (!cp.valid) return 1;
  if (zero_width(cp.value)) return 0;
  return wide(cp.value) ? 2 : 1;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t csi = csi_length(text, i)) {
      i += csi;
      continue;
    }
    const CodePoint cp = decode(text, i);
    columns += width_of(cp);
    i += cp.length;
  }
  return columns;
}

std::string pad_to(std::string_view text, std::size_t columns) {
  std::string out(text);
  const std::size_t width = display_width(text);
  if (width < columns) out.append(columns - width, ' ');
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode(text, i);
    const bool control = cp.valid && (cp.value < 0x20 || cp.value == 0x7F || (cp.value >= 0x80 && cp.value <= 0x9F));
    if (!control) {
      out.append(text.substr(i, cp.length));
    } else if (cp.value == '\n') {
      out += "\\n";
    } else if (cp.value == '\t') {
      out += "\\t";
    } else if (cp.value == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp.value));
    }
    i += cp.length;
  }
  return out;
}

std::string fit_to(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  // Must come before the loop, where columns - 1 would wrap around to a huge value for 0.
  if (columns == 0) return {};
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode(text, i);
    const std::size_t w = width_of(cp);
    // One column is held back for the ellipsis. With columns = 4, three two-column characters keep
    // just the first, since 2 + 2 exceeds 3, and the result takes 3 columns.
    if (used + w > columns - 1) break;
    out.append(text.substr(i, cp.length));
    used += w;
    i += cp.length;
  }
  return out + "…";
}

}  // namespace brisendal::console
