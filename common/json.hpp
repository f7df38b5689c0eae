// JSON conventions: nlohmann::ordered_json everywhere (keeps key order; 42.0 prints "42.0"),
// a strict reader that can refuse duplicate keys and reports line and column, and key helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace common {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;  // reader's description, without position
  std::size_t line = 0;    // 1-based; 0 when unknown
  std::size_t column = 0;  // 1-based
  // "message at line L column C" (or the message alone without a position).
  std::string to_string() const;
};

struct JsonReadOptions {
  bool reject_duplicate_keys = false;
  // Deepest nesting accepted; deeper documents fail instead of exhausting the stack.
  std::size_t max_depth = 512;
  // Integers outside the 64-bit range (signed below zero, unsigned above) fail with their text
  // instead of being read as rounded doubles; for documents that are written back.
  bool reject_oversized_integers = false;
};

Result<Json, JsonError> parse_json(std::string_view text, JsonReadOptions options = {});

// Removes `key` from object `obj` by moving its last member into the removed member's
// place (the order such removals leave). Returns false when the key is absent.
bool json_swap_remove(Json& obj, std::string_view key);

// Compact text, invalid UTF-8 replaced by U+FFFD instead of throwing.
std::string json_dump(const Json& value);

// The layout of the files this program rewrites: two blanks of indentation, one member or element
// a line, "key": value, {} and [] when empty, only the escapes JSON requires, no final line end.
std::string json_pretty(const Json& value);

}  // namespace common
