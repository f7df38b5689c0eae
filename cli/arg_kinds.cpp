/*
 * Judges one command-line value at a time against its kind and turns numeric text into an integer.
 * One private scanner classifies the fault in a number; the checking function words that fault as
 * a message, while the converting function drops the reason and yields nothing, so the two accept
 * the same numbers.
 */
#include "cli/arg_kinds.hpp"

#include <charconv>

#include "platform/unicode.hpp"

namespace brisendal::arg_kinds {
namespace {

std::uint64_t max_of(Kind kind) {
  switch (kind) {
    case Kind::U16: return std::numeric_limits<std::uint16_t>::max();
    case Kind::U32: return std::numeric_limits<std::uint32_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

bool is_number(Kind kind) { return kind != Kind::String && kind != Kind::Path; }

enum class NumberFault { None, Empty, NotDecimal, LeadingZero, OutOfRange };

NumberFault parse(Kind kind, std::string_view text, std::uint64_t& out) {
  std::string_view digits = text;
  // At most one plus is dropped, so "+5" reads as 5 while "++5" stops at the digit loop.
  if (kind == Kind::Size && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" is not an empty value, so it counts as NotDecimal.
  if (digits.empty()) return text.empty() ? NumberFault::Empty : NumberFault::NotDecimal;
  for (char c : digits) {
    if (c < '0' || c > '9') return NumberFault::NotDecimal;
  }
  // The size test lets a plain "0" through; "007" is refused.
  if (digits.size() > 1 && digits.front() == '0') return NumberFault::LeadingZero;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Overflow past 64 bits leaves out unwritten, so the error code is tested as well as the bound;
  // 65536 converts without error but exceeds 65535 for U16.
  if (ec == std::errc::result_out_of_range || out > max_of(kind)) return NumberFault::OutOfRange;
  if (ec != std::errc() || end != digits.data() + digits.size()) return NumberFault::NotDecimal;
  return NumberFault::None;
}

}  // namespace

std::string check(Kind kind, std::string_view text) {
  if (kind == Kind::String) {
    return platform::unicode::is_valid_utf8(text) ? std::string() : "value is not valid UTF-8";
  }
  if (kind == Kind::Path) {
    return text.empty() ? "a value is required but none was supplied" : std::string();
  }
  std::uint64_t ignored = 0;
  switch (parse(kind, text, ignored)) {
    case NumberFault::None: return {};
    case NumberFault::Empty: return "a number is required but the value is empty";
    case NumberFault::NotDecimal:
      return "invalid number '" + std::string(text) + "': only decimal digits are accepted";
    case NumberFault::LeadingZero:
      return "invalid number '" + std::string(text) + "': leading zeros are not accepted";
    case NumberFault::OutOfRange:
      return "number '" + std::string(text) + "' is not in 0.." + std::to_string(max_of(kind));
  }
  return {};
}

std::optional<std::uint64_t> parse_number(Kind kind, std::string_view text) {
  std::uint64_t out = 0;
  if (!is_number(kind) || parse(kind, text, out) != NumberFault::None) return std::nullopt;
  return out;
}

}  // namespace brisendal::arg_kinds
