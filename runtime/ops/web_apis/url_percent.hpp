// Percent-encode sets of the WHATWG URL Standard as byte tables, and the byte-wise encoder and
// decoder the URL parser uses. Constant data and pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtime::ops::web_apis::url_percent {

// A set of bytes to write as %XX. Every byte >= 0x80 is in every set (UTF-8 encoding then
// percent-encoding each byte is the same as encoding the code point).
using EncodeSet = std::array<bool, 256>;

namespace detail {
constexpr EncodeSet with(EncodeSet set, std::string_view extra) {
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr EncodeSet c0_control() {
  EncodeSet set{};
  for (int i = 0; i < 256; ++i) set[i] = i < 0x20 || i > 0x7e;
  return set;
}
}  // namespace detail

inline constexpr EncodeSet k_c0_control = detail::c0_control();
inline constexpr EncodeSet k_fragment = detail::with(k_c0_control, " \"<>`");
inline constexpr EncodeSet k_query = detail::with(k_c0_control, " \"#<>");
inline constexpr EncodeSet k_special_query = detail::with(k_query, "'");
inline constexpr EncodeSet k_path = detail::with(k_query, "?`{}");
inline constexpr EncodeSet k_userinfo = detail::with(k_path, "/:;=@[\\]^|");

// A set of bytes given by its members.
constexpr EncodeSet byte_set(std::string_view members) { return detail::with(EncodeSet{}, members); }

// The first position at or after `pos` whose byte is in `set`, or s.size().
inline std::size_t find_in_set(std::string_view s, std::size_t pos, const EncodeSet& set) {
  while (pos < s.size() && !set[static_cast<unsigned char>(s[pos])]) ++pos;
  return pos;
}

// Appends `b`, percent-encoded when it is in `set`.
inline void append_encoded(std::string& out, unsigned char b, const EncodeSet& set) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  if (set[b]) {
    out += '%';
    out += k_hex[b >> 4];
    out += k_hex[b & 0xf];
  } else {
    out += static_cast<char>(b);
  }
}

// Appends `s`, each byte in `set` percent-encoded; runs of plain bytes are copied at once.
inline void append_encoded(std::string& out, std::string_view s, const EncodeSet& set) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !set[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    if (j < s.size()) append_encoded(out, static_cast<unsigned char>(s[j]), set);
    i = j + 1;
  }
}

// True when every byte is below 0x80.
inline bool is_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes bytes: "%XX" with two hex digits becomes one byte, anything else is kept.
std::string decode(std::string_view s);

// Rewrites `s` as valid UTF-8, each maximal invalid subpart becoming U+FFFD. Returns false
// (and leaves `out` untouched) when `s` is already valid.
bool repair_utf8(std::string_view s, std::string& out);

}  // namespace runtime::ops::web_apis::url_percent
