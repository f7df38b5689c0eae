// Structural "debug form" rendering shared by every module's error type:
// Kind, Kind("text"), Kind { field: value, other: "text" }.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// A string in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s);

// Builds "Name { a: 1, b: \"x\" }"; with no fields just "Name".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view debug_value);
  DebugStruct& str(std::string_view name, std::string_view value) {
    return field(name, debug_quote(value));
  }
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

// "Name(debug_value)" for a kind with one unnamed field.
std::string debug_tuple(std::string_view name, std::string_view debug_value);

}  // namespace common
