// A strict JSON reader for typed records: exact key matching, duplicate and missing keys, number
// kinds and ranges, records written as objects or as arrays of their fields in declared order, and
// errors that say where the reader stood. Single-use and single-threaded; pure (no I/O).
//
// Error messages are "{problem} at line {L} column {C}". Lines count from 1; the column is the
// number of bytes consumed on that line when the problem was found, so it names the last byte read:
// the offending byte of a syntax error, the last byte of a wrongly typed scalar, the opening
// bracket of a wrongly typed object or array, the closing quote of a duplicate key, the closing
// bracket of a record with a missing field or of an array of the wrong length, and the first byte
// after the value for "trailing characters". At the end of the input the column counts every byte
// of the last line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace site::record_reader {

struct ReadError {
  std::string problem;
  std::size_t line = 1;
  std::size_t column = 0;
  // "{problem} at line {line} column {column}".
  std::string to_string() const;
};

class Reader {
 public:
  // Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
  static constexpr std::size_t k_max_depth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // Every read returns false once an error is recorded; the first error is kept.
  bool ok() const { return !error_; }
  const std::optional<ReadError>& error() const { return error_; }

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  // An unsigned integer of at most `max`; `expected` names the type in messages.
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  // Any JSON value (for free-form data).
  bool read_any(common::Json& out);
  // An object of arbitrary values; a key written twice keeps its last value.
  bool read_value_map(std::map<std::string, common::Json>& out);

  // A list: a JSON array whose every element `read_element(reader, element&)` accepts.
  template <class T, class F>
  bool read_list(std::vector<T>& out, F&& read_element);
  // An optional value: null gives none, anything else goes to `read_value(reader, value&)`.
  template <class T, class F>
  bool read_optional(std::optional<T>& out, F&& read_value);

  // One field of a record of type T.
  template <class T>
  struct Field {
    std::string_view key;
    bool required;
    bool (*read)(Reader&, T&);
  };
  // A record named `name` ("struct Features"), as an object or as an array of its fields.
  template <class T, std::size_t N>
  bool read_record(T& out, std::string_view name, const std::array<Field<T>, N>& fields);

  // Checks that only whitespace follows the value.
  bool finish();

 private:
  int peek();  // next byte after whitespace, or -1 at the end
  bool fail(std::string problem);
  bool fail_syntax_here(std::string_view problem);  // consumes the offending byte first
  bool expect_byte(char c, std::string_view problem);
  bool enter();
  void leave() { --depth_; }
  // Reads the value at the cursor only to describe it in an "invalid type" error.
  bool fail_invalid_type(std::string_view expected);
  bool parse_string(std::string* out);
  bool parse_literal(std::string_view word);
  struct Number {
    std::string_view text;
    bool integral = false;
    bool negative = false;
    bool fits = false;  // integral and within 64 bits (signed when negative)
    std::uint64_t magnitude = 0;
  };
  bool scan_number(Number& n);
  bool skip_value();
  bool begin_array_item(std::size_t index, bool& done);
  bool object_key(std::string* key);  // nullptr: skip the key
  bool after_member(bool& done);
  std::string length_message(std::size_t length, std::string_view name, std::size_t fields) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<ReadError> error_;
};

template <class T, class F>
bool Reader::read_list(std::vector<T>& out, F&& read_element) {
  if (!ok()) return false;
  if (peek() != '[') return fail_invalid_type("a list");
  if (!enter()) return false;
  ++pos_;
  out.clear();
  for (std::size_t i = 0;; ++i) {
    bool done = false;
    if (!begin_array_item(i, done)) return false;
    if (done) break;
    T element{};
    if (!read_element(*this, element)) return false;
    out.push_back(std::move(element));
  }
  leave();
  return true;
}

template <class T, class F>
bool Reader::read_optional(std::optional<T>& out, F&& read_value) {
  if (!ok()) return false;
  if (peek() == 'n') {
    if (!parse_literal("null")) return false;
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(*this, value)) return false;
  out = std::move(value);
  return true;
}

template <class T, std::size_t N>
bool Reader::read_record(T& out, std::string_view name, const std::array<Field<T>, N>& fields) {
  static_assert(N <= 32);
  if (!ok()) return false;
  const int c = peek();
  if (c != '{' && c != '[') return fail_invalid_type(name);
  if (!enter()) return false;
  ++pos_;
  if (c == '[') {
    std::size_t count = 0;
    for (;; ++count) {
      bool done = false;
      if (!begin_array_item(count, done)) return false;
      if (done) break;
      if (count < N) {
        if (!fields[count].read(*this, out)) return false;
      } else if (!skip_value()) {
        return false;
      }
    }
    if (count != N) return fail(length_message(count, name, N));
    leave();
    return true;
  }
  std::uint32_t seen = 0;
  std::string key;
  if (peek() == '}') {
    ++pos_;
  } else {
    for (bool done = false; !done;) {
      if (!object_key(&key)) return false;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) {
          index = i;
          break;
        }
      }
      if (index < N && (seen & (1u << index))) return fail("duplicate field `" + key + "`");
      if (!expect_byte(':', "expected `:` after an object key")) return false;
      if (index < N) {
        seen |= 1u << index;
        if (!fields[index].read(*this, out)) return false;
      } else if (!skip_value()) {
        return false;
      }
      if (!after_member(done)) return false;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !(seen & (1u << i))) {
      return fail("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  leave();
  return true;
}

}  // namespace site::record_reader
