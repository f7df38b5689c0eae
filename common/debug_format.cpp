/*
 * Renders values as debug text, with DebugStruct appending fields to one growing string that
 * finish() closes.
 */
#include "common/debug_format.hpp"

#include <fmt/format.h>

namespace common {

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view debug_value) {
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += debug_value;
  any_ = true;
  return *this;
}

// The closing brace goes on a copy, so calling finish() leaves the builder able to take more
// fields.
std::string DebugStruct::finish() const { return any_ ? out_ + " }" : out_; }

std::string debug_tuple(std::string_view name, std::string_view debug_value) {
  return fmt::format("{}({})", name, debug_value);
}

}  // namespace common
