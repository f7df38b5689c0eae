// Key-value rules: the value type with its JSON forms and stored encoding (bytes + type tag),
// the size rule, key and namespace validation, and the paging cursor. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "platform/error.hpp"

namespace platform::kv {

class Value {
 public:
  enum class Kind { String, Number, Boolean, Null, Json, Binary };

  Value() : v_(std::monostate{}) {}
  static Value string(std::string s) { return Value(Storage(std::in_place_index<0>, std::move(s))); }
  static Value number(double d) { return Value(Storage(std::in_place_index<1>, d)); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<2>, b)); }
  static Value null() { return Value(); }
  static Value json(common::Json j) { return Value(Storage(std::in_place_index<4>, std::move(j))); }
  static Value binary(std::vector<std::uint8_t> b) { return Value(Storage(std::in_place_index<5>, std::move(b))); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const std::string& as_string() const { return std::get<0>(v_); }
  double as_number() const { return std::get<1>(v_); }
  bool as_boolean() const { return std::get<2>(v_); }
  const common::Json& as_json() const { return std::get<4>(v_); }
  const std::vector<std::uint8_t>& as_binary() const { return std::get<5>(v_); }

  // null, booleans, numbers (as 64-bit floats), strings; arrays and objects kept whole.
  static Value from_json_value(const common::Json& json);
  // Non-finite numbers give null; binary gives padded standard base64 text.
  common::Json to_json_value() const;
  // The stored size against `max_size` (equal passes): ValueTooLarge.
  error::PlatformResult<void> validate_size(std::uint64_t max_size) const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  using Storage = std::variant<std::string, double, bool, std::monostate, common::Json, std::vector<std::uint8_t>>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

struct StoredValue {
  std::string bytes;     // binary-safe
  std::string type_tag;  // "string", "number", "boolean", "null", "object", "binary"
};

error::PlatformResult<StoredValue> serialize_value(const Value& value);
error::PlatformResult<Value> deserialize_value(std::string_view bytes, std::string_view type_tag);

// Keys: non-empty, at most 512 bytes, no NUL, LF or CR (InvalidKey).
error::PlatformResult<void> validate_key(std::string_view key);
// Namespaces: non-empty, at most 64 bytes, Unicode letters/digits, "-" and "_" (InvalidKey).
error::PlatformResult<void> validate_namespace(std::string_view ns);

// Standard padded base64 of "tenant:namespace:last_key".
std::string create_cursor(std::string_view tenant_id, std::string_view ns, std::string_view last_key);
// The last key of a cursor made for exactly this tenant and namespace (a ":" inside the tenant
// id is allowed); MalformedCursor or UnauthorizedCursor otherwise.
error::PlatformResult<std::string> validate_and_decode_cursor(std::string_view cursor, std::string_view tenant_id,
                                                              std::string_view ns);

}  // namespace platform::kv
