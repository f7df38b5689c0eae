/*
 * Decodes percent escapes and replaces invalid UTF-8 with U+FFFD. decode works on bytes and does
 * not check that its result is UTF-8. repair_utf8 relies on valid_sequence twice: to find the
 * valid prefix, then to rebuild the rest.
 */
#include "runtime/ops/web_apis/url_percent.hpp"

namespace runtime::ops::web_apis::url_percent {

std::string decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is kept as text, so "%41%2" becomes "A%2".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are invalid; `subpart`
// receives the length of the maximal invalid subpart to replace (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& subpart) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  subpart = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the next byte. They are tighter for the first continuation byte after e0, ed, f0
  // and f4, which rules out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    if (t < lo || t > hi) return 0;
    lo = 0x80;
    hi = 0xbf;
    // A cut-off e2 82 at the end gives 2, so it becomes one U+FFFD, not two.
    subpart = k + 1;
  }
  return need + 1;
}

}  // namespace

bool repair_utf8(std::string_view s, std::string& out) {
  if (is_ascii(s)) return false;
  std::size_t i = 0;
  std::size_t subpart = 0;
  while (i < s.size()) {
    std::size_t n = valid_sequence(s, i, subpart);
    if (n == 0) break;
    i += n;
  }
  // out is untouched when nothing needs repair, so callers must test the result.
  if (i == s.size()) return false;
  std::string result(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = valid_sequence(s, i, subpart);
    if (n == 0) {
      result += "\xEF\xBF\xBD";
      i += subpart;
    } else {
      result.append(s.substr(i, n));
      i += n;
    }
  }
  out = std::move(result);
  return true;
}

}  // namespace runtime::ops::web_apis::url_percent
