// Value kinds of the command line: strict decimal numbers with range checks, UTF-8 strings and
// non-empty paths, as checks that name the fault. Thread rule: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace brisendal::arg_kinds {

enum class Kind { U16, U32, U64, Size, String, Path };

// Empty when `text` is acceptable for `kind`, else why it is not. Numbers are decimal digits with
// no sign (a leading "+" is allowed for Size), no blanks and no leading zero, within the type.
std::string check(Kind kind, std::string_view text);

// The value of text that check() accepted for a number kind; nullopt otherwise.
std::optional<std::uint64_t> parse_number(Kind kind, std::string_view text);

template <class T>
T to_number(Kind kind, std::string_view text) {
  auto v = parse_number(kind, text);
  return v ? static_cast<T>(*v) : T{};
}

}  // namespace brisendal::arg_kinds
