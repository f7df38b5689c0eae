/*
 * Checks, decodes and writes UTF-8 byte by byte, and asks ICU for character classes.
 * find_utf8_fault alone judges whether text is well formed, and is_valid_utf8 is its answer as a
 * bool. next_code_point does no such check, so text must have passed it before it is decoded. No
 * state is kept between calls.
 */
#include "platform/unicode.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace platform::unicode {

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // Only the byte after the lead can have a narrower range. E0 and F0 raise its lower end to
    // shut out overlongs, ED lowers its upper end to shut out surrogates, and F4 does so for
    // values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      unsigned char c = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // k is the number of good bytes before the bad one: E2 82 41 gives 2, and the 41 is not part
      // of the fault.
      if (c < l || c > h) return Utf8Fault{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text).has_value(); }

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  std::size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // Keeps the lead byte's payload bits: the mask is 1F, 0F or 07 for one, two or three
  // continuation bytes.
  char32_t cp = b & (0x3F >> need);
  for (std::size_t k = 1; k <= need && pos + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  pos += need + 1;
  return cp;
}

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '\\') {
      // Doubled, so that a backslash in the text cannot be mistaken for the start of an escape
      // written above.
      out += "\\\\";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace platform::unicode
