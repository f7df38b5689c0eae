#include "site/upload_body.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/unicode.hpp"

namespace site::upload_body {
namespace {

// Deepest nesting followed before the full reader is left to judge (it refuses deeper documents).
constexpr std::size_t kMaxDepth = 512;
// A key longer than this cannot spell "data", however it is escaped ("\u0064" per letter).
constexpr std::size_t kLongestDataKey = 24;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_scalar_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at the start of `s`, or -1.
long code_unit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Undoes the escape at the start of `s` (which begins with a backslash), appending its UTF-8 bytes
// to `out`; the bytes consumed, or 0 for a malformed escape or a lone surrogate.
std::size_t undo_escape(std::string_view s, std::string& out) {
  if (s.size() < 2) return 0;
  // The one-letter escapes and the bytes they stand for.
  static constexpr std::string_view kLetters = "\"\\/bfnrt";
  static constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t";
  if (auto at = kLetters.find(s[1]); at != std::string_view::npos) {
    out.push_back(kBytes[at]);
    return 2;
  }
  if (s[1] != 'u') return 0;
  const long unit = code_unit(s);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
  if (unit < 0xD800 || unit > 0xDBFF) {
    platform::unicode::append_utf8(out, static_cast<char32_t>(unit));
    return 6;
  }
  const long low = code_unit(s.substr(6));
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  platform::unicode::append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
  return 12;
}

// End (one past the closing quote) of the string token opening at `open`, or npos when the text
// ends first. A quote is closing unless an odd run of backslashes stands before it.
std::size_t string_end(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  for (;;) {
    const void* hit = at < text.size() ? std::memchr(text.data() + at, '"', text.size() - at) : nullptr;
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t slashes = 0;
    while (quote - slashes > open + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    at = quote + 1;
  }
}

// True when a key's content, escapes undone, is exactly "data".
bool names_data(std::string_view content) {
  if (content == "data") return true;
  if (content.size() > kLongestDataKey || !valid_string_content(content)) return false;
  std::string key;
  DataRuns runs(content, true);
  while (auto run = runs.next(kLongestDataKey)) {
    if (run->empty()) break;
    key += *run;
  }
  return key == "data";
}

}  // namespace

bool valid_string_content(std::string_view content) {
  std::string scratch;
  std::size_t i = 0;
  while (i < content.size()) {
    std::size_t stop = std::min(content.find('\\', i), content.size());
    std::string_view plain = content.substr(i, stop - i);
    bool ascii = true;
    for (char c : plain) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || c == '"') return false;
      if (b >= 0x80) ascii = false;
    }
    if (!ascii && !platform::unicode::is_valid_utf8(plain)) return false;
    if (stop == content.size()) break;
    scratch.clear();
    const std::size_t used = undo_escape(content.substr(stop), scratch);
    if (used == 0) return false;
    i = stop + used;
  }
  return true;
}

std::optional<std::string_view> DataRuns::next(std::size_t max) {
  if (rest_.empty() || max == 0) return std::string_view();
  std::size_t take = std::min(max, rest_.size());
  if (escaped_) {
    if (rest_.front() == '\\') {
      escape_.clear();
      const std::size_t used = undo_escape(rest_, escape_);
      if (used == 0) return std::nullopt;
      rest_.remove_prefix(used);
      return std::string_view(escape_);
    }
    take = std::min(take, rest_.find('\\'));
  }
  std::string_view run = rest_.substr(0, take);
  rest_.remove_prefix(take);
  return run;
}

std::optional<StringToken> find_data_string(std::string_view text) {
  enum class Want { Value, FirstValue, FirstKey, Key, Colon, Next };
  std::vector<char> open;  // the brackets of the containers the reader is in
  Want want = Want::Value;
  bool data_member = false;  // the last key of the top-level object is "data"
  std::size_t element = 0;   // index of the current element of the top-level array
  // A byte order mark before the text is skipped, as the full reader skips it.
  std::size_t i = text.starts_with("\xef\xbb\xbf") ? 3 : 0;
  for (;;) {
    while (i < text.size() && is_ws(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    const char c = text[i];
    if (want == Want::Colon) {
      if (c != ':') return std::nullopt;
      ++i;
      want = Want::Value;
      continue;
    }
    if (want == Want::Next || ((want == Want::FirstKey || want == Want::FirstValue) && (c == '}' || c == ']'))) {
      if (c == ',' && want == Want::Next) {
        ++i;
        if (open.back() == '{') {
          want = Want::Key;
        } else {
          if (open.size() == 1) ++element;
          want = Want::Value;
        }
        continue;
      }
      if (c != (open.back() == '{' ? '}' : ']')) return std::nullopt;
      ++i;
      open.pop_back();
      if (open.empty()) return std::nullopt;  // the record ended without a top-level "data" string
      want = Want::Next;
      continue;
    }
    if (want == Want::FirstKey || want == Want::Key) {
      if (c != '"') return std::nullopt;
      const std::size_t end = string_end(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      if (open.size() == 1) data_member = names_data(text.substr(i + 1, end - i - 2));
      i = end;
      want = Want::Colon;
      continue;
    }
    // A value.
    const bool at_data = open.size() == 1 && (open.back() == '{' ? data_member : element == 1);
    if (c == '"') {
      const std::size_t end = string_end(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      if (at_data) {
        StringToken token{i, end};
        if (!valid_string_content(token.content(text))) return std::nullopt;
        return token;
      }
      i = end;
    } else if (c == '{' || c == '[') {
      if (at_data || open.size() >= kMaxDepth) return std::nullopt;
      open.push_back(c);
      if (open.size() == 1) element = 0;
      ++i;
      want = c == '{' ? Want::FirstKey : Want::FirstValue;
      continue;
    } else {
      const std::size_t start = i;
      while (i < text.size() && is_scalar_char(text[i])) ++i;
      if (i == start || at_data) return std::nullopt;
    }
    if (open.empty()) return std::nullopt;  // a lone value, not a record
    want = Want::Next;
  }
}

}  // namespace site::upload_body
