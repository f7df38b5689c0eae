// JSON conventions: nlohmann::ordered_json everywhere (keeps key order; 42.0 prints "42.0"),
// a strict reader that can refuse duplicate keys and reports line and column, and key helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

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
// place (the order such removals leave). Returns false when the key is absent. Finds the key by
// scanning: for many keys of one object use JsonObjectEditor.
bool json_swap_remove(Json& obj, std::string_view key);

// A hash of keys chosen by other people: SipHash with a per-process secret, so keys cannot be
// picked to pile into one bucket of a hash table. Transparent over string_view.
struct SecretKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept;
};

// Finds, sets and removes members of one object in constant expected time each, with the order
// rules above: a set key keeps its place, a new key goes to the end, a removed key's place takes
// the last member. Indexes the object's keys when made (the keys are hashed with a per-process
// secret, so chosen keys cannot pile into one bucket); the object changes only through the
// editor while it lives. One thread.
class JsonObjectEditor {
 public:
  // `object` must be an object.
  explicit JsonObjectEditor(Json& object);
  JsonObjectEditor(const JsonObjectEditor&) = delete;
  JsonObjectEditor& operator=(const JsonObjectEditor&) = delete;

  Json* find(std::string_view key);
  // The member `key`, added as null at the end when absent.
  Json& operator[](std::string_view key);
  // False when the key is absent.
  bool remove(std::string_view key);
  // Keys compared and members moved so far: the work done, which stays proportional to the
  // number of calls.
  std::size_t steps() const { return steps_; }

 private:
  struct KeyEqual {
    using is_transparent = void;
    std::size_t* steps;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      ++*steps;
      return a == b;
    }
  };

  Json::object_t::Container& members_;
  std::size_t steps_ = 0;
  std::unordered_map<std::string, std::size_t, SecretKeyHash, KeyEqual> index_;  // key -> place
};

// Compact text, invalid UTF-8 replaced by U+FFFD instead of throwing.
std::string json_dump(const Json& value);

// The layout of the files this program rewrites: two blanks of indentation, one member or element
// a line, "key": value, {} and [] when empty, only the escapes JSON requires, no final line end.
std::string json_pretty(const Json& value);

}  // namespace common
