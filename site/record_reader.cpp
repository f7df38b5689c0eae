/*
 * Parses JSON in one forward pass over the text with a single cursor, pos_, and no separate token
 * stage. The public reads look at the next byte through peek, choose a parser by it, and leave the
 * cursor just past the value. The first failure is stored in error_, false travels up through the
 * callers, and later public reads stop at their ok() check. Error positions are computed from the
 * cursor, so how far the code advances before it calls fail is part of the reported result.
 */
#include "site/record_reader.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/debug_format.hpp"

namespace site::record_reader {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that the end marker -1 from peek can be passed in and simply counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. For example, 0x20AC takes the three-byte branch and
// gives E2 82 AC. parse_string rejects lone surrogates before calling this.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string ReadError::to_string() const { return fmt::format("{} at line {} column {}", problem, line, column); }

// Skips whitespace but does not consume the byte it returns. The cast to unsigned char keeps a
// byte such as 0xFF at 255, distinct from the end marker -1.
int Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool Reader::fail(std::string problem) {
  if (error_) return false;
  ReadError e{std::move(problem), 1, 0};
  const std::size_t end = std::min(pos_, text_.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = end - line_start;
  error_ = std::move(e);
  return false;
}

bool Reader::fail_syntax_here(std::string_view problem) {
  // At the end there is no offending byte to consume, so the caller's message gives way to this
  // one.
  if (pos_ >= text_.size()) return fail("unexpected end of input");
  ++pos_;
  return fail(std::string(problem));
}

bool Reader::expect_byte(char c, std::string_view problem) {
  if (peek() != static_cast<unsigned char>(c)) return fail_syntax_here(problem);
  ++pos_;
  return true;
}

// Called with the cursor on the opening bracket, which the caller steps over afterwards; on
// refusal it is consumed here so that the column names it. Only successful reads call leave(),
// since after an error no further reading happens.
bool Reader::enter() {
  if (depth_ >= k_max_depth) {
    ++pos_;
    return fail(fmt::format("nesting deeper than {} levels", k_max_depth));
  }
  ++depth_;
  return true;
}

// Called before each element. The first needs no comma, and each later one must be preceded by
// one. After a trailing comma, as in "[1,]", done is false and the element read then fails on the
// bracket.
bool Reader::begin_array_item(std::size_t index, bool& done) {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    done = true;
    return true;
  }
  done = false;
  if (index == 0) return true;
  return expect_byte(',', "expected `,` or `]` after an array element");
}

bool Reader::object_key(std::string* key) {
  if (peek() != '"') return fail_syntax_here("expected a string as object key");
  // parse_string appends, so a key buffer reused across members has to be emptied first.
  if (key) key->clear();
  return parse_string(key);
}

// A comma promises another member: the caller goes back to object_key, which demands a string, so
// {"a":1,} is refused.
bool Reader::after_member(bool& done) {
  const int c = peek();
  if (c == ',') {
    ++pos_;
    done = false;
    return true;
  }
  if (c == '}') {
    ++pos_;
    done = true;
    return true;
  }
  return fail_syntax_here("expected `,` or `}` after an object member");
}

std::string Reader::length_message(std::size_t length, std::string_view name, std::size_t fields) const {
  return fmt::format("invalid length {}, expected {} with {} element{}", length, name, fields,
                     fields == 1 ? "" : "s");
}

// The cursor must be on the opening quote. Decoded text is appended to out; with a null out the
// string is checked in the same way but not stored.
bool Reader::parse_string(std::string* out) {
  ++pos_;  // opening quote
  while (true) {
    if (pos_ >= text_.size()) return fail("unexpected end of input in a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      return fail("control character in a string");
    }
    if (c != '\\') {
      // Copy the run of plain bytes at once.
      std::size_t end = pos_ + 1;
      while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
             static_cast<unsigned char>(text_[end]) >= 0x20) {
        ++end;
      }
      if (out) out->append(text_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail("unexpected end of input in a string");
    const char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape in a string");
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    // Reads exactly four hex digits, the highest first, so "00e9" gives 0xE9.
    auto hex4 = [&](std::uint32_t& v) {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return fail("unexpected end of input in a string");
        const int h = hex_value(text_[pos_++]);
        if (h < 0) return fail("invalid \\u escape in a string");
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, which is consumed below together
    // with its high half.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return fail("unpaired surrogate in a \\u escape");
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

// Looks no further than the word itself: in "truex" the x stays for the next step, which reports
// it.
bool Reader::parse_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) return fail("unexpected end of input");
    if (text_[pos_++] != c) return fail("invalid literal");
  }
  return true;
}

// Follows the JSON grammar, so after a leading 0 the integer part ends and "01" leaves the 1
// unread. The text member is a view into the input, not a copy.
bool Reader::scan_number(Number& n) {
  const std::size_t start = pos_;
  auto at = [&](std::size_t i) -> int { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; };
  n = Number{};
  if (at(pos_) == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at(pos_) == '0') {
    ++pos_;
  } else if (is_digit(at(pos_))) {
    while (is_digit(at(pos_))) ++pos_;
  } else {
    return fail_syntax_here("invalid number");
  }
  const std::size_t int_end = pos_;
  n.integral = true;
  if (at(pos_) == '.') {
    n.integral = false;
    ++pos_;
    if (!is_digit(at(pos_))) return fail_syntax_here("invalid number");
    while (is_digit(at(pos_))) ++pos_;
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    n.integral = false;
    ++pos_;
    if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
    if (!is_digit(at(pos_))) return fail_syntax_here("invalid number");
    while (is_digit(at(pos_))) ++pos_;
  }
  n.text = text_.substr(start, pos_ - start);
  if (n.integral) {
    // The sign is left out because from_chars does not accept a minus for an unsigned type.
    const std::size_t digits_start = start + (n.negative ? 1 : 0);
    const char* first = text_.data() + digits_start;
    const char* last = text_.data() + int_end;
    auto [p, ec] = std::from_chars(first, last, n.magnitude);
    // An integer above 18446744073709551615 gives an error code, so fits is false while integral
    // stays true. read_any then reads it as a double and read_unsigned refuses it.
    n.fits = ec == std::errc() && p == last;
    // A negative integer must fit a signed 64-bit value.
    if (n.fits && n.negative && n.magnitude > (std::uint64_t{1} << 63)) n.fits = false;
  }
  return true;
}

// Scalars are consumed whole so that the column falls on their last byte, while for containers
// only the bracket is consumed. If the value is itself malformed, its own syntax error is reported
// instead of the type mismatch.
bool Reader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case '{':
      ++pos_;
      found = "object";
      break;
    case '[':
      ++pos_;
      found = "array";
      break;
    case '"': {
      std::string s;
      if (!parse_string(&s)) return false;
      found = "string " + common::debug_quote(s);
      break;
    }
    case 't':
    case 'f': {
      const bool v = c == 't';
      if (!parse_literal(v ? "true" : "false")) return false;
      found = v ? "boolean `true`" : "boolean `false`";
      break;
    }
    case 'n':
      if (!parse_literal("null")) return false;
      found = "null";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_syntax_here("expected a value");
      Number n;
      if (!scan_number(n)) return false;
      found = fmt::format("{} `{}`", n.fits ? "integer" : "floating-point number", n.text);
      break;
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// A value of another type leaves out untouched, but a string that breaks off midway leaves the
// part decoded so far.
bool Reader::read_string(std::string& out) {
  if (!ok()) return false;
  if (peek() != '"') return fail_invalid_type("a string");
  out.clear();
  return parse_string(&out);
}

// The output is set before the literal has been checked, so it means something only when the
// result is true.
bool Reader::read_bool(bool& out) {
  if (!ok()) return false;
  const int c = peek();
  if (c == 't') {
    out = true;
    return parse_literal("true");
  }
  if (c == 'f') {
    out = false;
    return parse_literal("false");
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (!ok()) return false;
  const int c = peek();
  // A minus sign is let through so that -5 is reported as an invalid value rather than an invalid
  // type.
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n;
  if (!scan_number(n)) return false;
  if (!n.integral || !n.fits) {
    return fail(fmt::format("invalid type: floating-point number `{}`, expected {}", n.text, expected));
  }
  // Minus zero is accepted and stored as 0. With a max of 255, 256 fails here, whereas 1.0 has
  // already failed above for not being integral.
  if ((n.negative && n.magnitude != 0) || n.magnitude > max) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, expected));
  }
  out = n.magnitude;
  return true;
}

// Recursion goes through read_value_map and read_list, whose enter() calls bound its depth.
bool Reader::read_any(common::Json& out) {
  if (!ok()) return false;
  const int c = peek();
  switch (c) {
    case '{': {
      std::map<std::string, common::Json> members;
      if (!read_value_map(members)) return false;
      out = common::Json::object();
      for (auto& [k, v] : members) out[k] = std::move(v);
      return true;
    }
    case '[': {
      std::vector<common::Json> items;
      if (!read_list(items, [](Reader& r, common::Json& v) { return r.read_any(v); })) return false;
      out = common::Json::array();
      for (auto& v : items) out.push_back(std::move(v));
      return true;
    }
    case '"': {
      std::string s;
      if (!parse_string(&s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      if (!parse_literal("null")) return false;
      out = nullptr;
      return true;
    default: {
      if (c != '-' && !is_digit(c)) return fail_syntax_here("expected a value");
      Number n;
      if (!scan_number(n)) return false;
      if (n.fits) {
        if (n.negative) {
          // Unsigned subtraction wraps to the two's complement pattern, so 5 becomes -5, and 2^63
          // becomes the smallest signed value without overflowing a signed negation.
          out = static_cast<std::int64_t>(0 - n.magnitude);
        } else {
          out = n.magnitude;
        }
        return true;
      }
      double d = 0;
      auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
      // from_chars reports the same code for 1e400 and 1e-400, so the exponent's sign in the text
      // has to tell them apart. The search for the minus starts at the exponent, so the leading
      // sign of -1e400 is not mistaken for it.
      if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow has no JSON value.
        const auto e = n.text.find_first_of("eE");
        if (e != std::string_view::npos && n.text.find('-', e) != std::string_view::npos) {
          d = n.negative ? -0.0 : 0.0;
        } else {
          return fail("number out of range");
        }
      } else if (ec != std::errc() || !std::isfinite(d)) {
        return fail("number out of range");
      }
      out = d;
      return true;
    }
  }
}

bool Reader::read_value_map(std::map<std::string, common::Json>& out) {
  if (!ok()) return false;
  if (peek() != '{') return fail_invalid_type("an object");
  if (!enter()) return false;
  ++pos_;
  out.clear();
  // The empty object is handled apart because the loop below begins by demanding a key.
  if (peek() == '}') {
    ++pos_;
  } else {
    std::string key;
    for (bool done = false; !done;) {
      if (!object_key(&key)) return false;
      if (!expect_byte(':', "expected `:` after an object key")) return false;
      common::Json value;
      if (!read_any(value)) return false;
      out.insert_or_assign(key, std::move(value));
      if (!after_member(done)) return false;
    }
  }
  leave();
  return true;
}

// Checks the same grammar as the other reads and counts nesting alike, but stores nothing. Numbers
// are only scanned, so 1e400 passes here although read_any refuses it.
bool Reader::skip_value() {
  if (!ok()) return false;
  const int c = peek();
  switch (c) {
    case '{': {
      if (!enter()) return false;
      ++pos_;
      if (peek() == '}') {
        ++pos_;
      } else {
        for (bool done = false; !done;) {
          if (!object_key(nullptr)) return false;
          if (!expect_byte(':', "expected `:` after an object key")) return false;
          if (!skip_value()) return false;
          if (!after_member(done)) return false;
        }
      }
      leave();
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      for (std::size_t i = 0;; ++i) {
        bool done = false;
        if (!begin_array_item(i, done)) return false;
        if (done) break;
        if (!skip_value()) return false;
      }
      leave();
      return true;
    }
    case '"': return parse_string(nullptr);
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case 'n': return parse_literal("null");
    default: {
      if (c != '-' && !is_digit(c)) return fail_syntax_here("expected a value");
      Number n;
      return scan_number(n);
    }
  }
}

// Also returns false after an earlier error, so its result alone tells whether the whole read
// succeeded.
bool Reader::finish() {
  if (!ok()) return false;
  if (peek() != -1) {
    ++pos_;
    return fail("trailing characters");
  }
  return true;
}

}  // namespace site::record_reader
