/*
 * Holds the rules that values, names and cursors follow on their way to and from storage. A value
 * is turned into bytes plus a type tag, and the tag alone decides how the bytes are read back, so
 * serialize_value and deserialize_value must change together. validate_size measures the same byte
 * lengths that serialize_value produces. The cursor functions form a second pair, which relies on
 * validate_namespace keeping ":" out of namespaces.
 */
#include "platform/kv/value.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "platform/unicode.hpp"

namespace platform::kv {
namespace {

using error::PlatformError;

// Compact JSON text, or nullopt when it cannot be produced (invalid UTF-8 in a string).
std::optional<std::string> compact_json(const common::Json& j) {
  // dump throws on a string that is not valid UTF-8; catching it here lets the caller treat that
  // as a plain case.
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A fault with a length is a wrong sequence; one without is a sequence cut off by the end of the
// input.
std::string utf8_error_description(const unicode::Utf8Fault& f) {
  if (f.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f.error_len, f.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
}

}  // namespace

Value Value::from_json_value(const common::Json& json) {
  switch (json.type()) {
    case common::Json::value_t::null:
      return Value::null();
    case common::Json::value_t::boolean:
      return Value::boolean(json.get<bool>());
    case common::Json::value_t::number_integer:
      // A double holds integers exactly up to 2^53, so larger ones may be rounded:
      // 9007199254740993 becomes 9007199254740992.
      return Value::number(static_cast<double>(json.get<std::int64_t>()));
    case common::Json::value_t::number_unsigned:
      return Value::number(static_cast<double>(json.get<std::uint64_t>()));
    case common::Json::value_t::number_float:
      return Value::number(json.get<double>());
    case common::Json::value_t::string:
      return Value::string(json.get<std::string>());
    default:
      return Value::json(json);
  }
}

common::Json Value::to_json_value() const {
  switch (kind()) {
    case Kind::String:
      return common::Json(as_string());
    case Kind::Number:
      return std::isfinite(as_number()) ? common::Json(as_number()) : common::Json(nullptr);
    case Kind::Boolean:
      return common::Json(as_boolean());
    case Kind::Null:
      return common::Json(nullptr);
    case Kind::Json:
      return as_json();
    // The result is an ordinary JSON string, so from_json_value turns it into a String, not back
    // into Binary.
    case Kind::Binary:
      return common::Json(common::base64::encode(std::span<const std::uint8_t>(as_binary())));
  }
  return common::Json(nullptr);
}

error::PlatformResult<void> Value::validate_size(std::uint64_t max_size) const {
  std::uint64_t size = 0;
  switch (kind()) {
    case Kind::String: size = as_string().size(); break;
    case Kind::Number: size = 8; break;
    case Kind::Boolean: size = 1; break;
    // Null stores no bytes and passes whatever the limit is.
    case Kind::Null: return {};
    case Kind::Json: {
      auto text = compact_json(as_json());
      // JSON that cannot be written as text has no size to compare and passes here;
      // serialize_value then reports it as a serialization error.
      if (!text) return {};
      size = text->size();
      break;
    }
    case Kind::Binary: size = as_binary().size(); break;
  }
  if (size > max_size) return common::Err(PlatformError::value_too_large(size, max_size));
  return {};
}

error::PlatformResult<StoredValue> serialize_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      return StoredValue{value.as_string(), "string"};
    case Value::Kind::Number: {
      auto bits = std::bit_cast<std::uint64_t>(value.as_number());
      std::string bytes(8, '\0');
      // Writes the lowest byte first by shifting, so the stored form does not depend on the
      // machine's byte order. 1.0 has the bits 0x3FF0000000000000 and is stored as six zero bytes,
      // then F0, then 3F.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
      return StoredValue{std::move(bytes), "number"};
    }
    case Value::Kind::Boolean:
      return StoredValue{std::string(1, value.as_boolean() ? '\1' : '\0'), "boolean"};
    case Value::Kind::Null:
      return StoredValue{std::string(), "null"};
    case Value::Kind::Json: {
      try {
        return StoredValue{value.as_json().dump(), "object"};
      } catch (const std::exception& e) {
        return common::Err(PlatformError::serialization(e.what()));
      }
    }
    case Value::Kind::Binary: {
      const auto& b = value.as_binary();
      return StoredValue{std::string(reinterpret_cast<const char*>(b.data()), b.size()), "binary"};
    }
  }
  return common::Err(PlatformError::internal("Unknown value kind"));
}

error::PlatformResult<Value> deserialize_value(std::string_view bytes, std::string_view type_tag) {
  if (type_tag == "string") {
    // serialize_value stores strings without checking them, so invalid UTF-8 comes to light here,
    // on reading.
    if (auto fault = unicode::find_utf8_fault(bytes)) {
      return common::Err(PlatformError::internal("Invalid UTF-8: " + utf8_error_description(*fault)));
    }
    return Value::string(std::string(bytes));
  }
  if (type_tag == "number") {
    if (bytes.size() != 8) return common::Err(PlatformError::internal("Invalid number data length"));
    std::uint64_t bits = 0;
    // The step through unsigned char is needed: where char is signed, a byte such as F0 would
    // widen with ones in its upper bits and spoil the bytes above it.
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return Value::number(std::bit_cast<double>(bits));
  }
  // No bytes at all read as false, and any non-zero first byte as true.
  if (type_tag == "boolean") return Value::boolean(!bytes.empty() && bytes[0] != 0);
  if (type_tag == "null") return Value::null();
  // The tag covers whatever a Json value holds, arrays included.
  if (type_tag == "object") {
    auto parsed = common::parse_json(bytes);
    if (!parsed.ok()) return common::Err(PlatformError::from_json_error(parsed.error()));
    return Value::json(std::move(parsed).value());
  }
  if (type_tag == "binary") {
    return Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  return common::Err(PlatformError::internal("Unknown value type: " + std::string(type_tag)));
}

error::PlatformResult<void> validate_key(std::string_view key) {
  if (key.empty()) return common::Err(PlatformError::invalid_key(""));
  if (key.size() > 512) {
    return common::Err(PlatformError::invalid_key(fmt::format("key too long: {} chars", key.size())));
  }
  // The length 3 is given explicitly because the set starts with NUL; without it the set would end
  // there and be empty.
  if (key.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return common::Err(PlatformError::invalid_key("key contains invalid characters"));
  }
  return {};
}

error::PlatformResult<void> validate_namespace(std::string_view ns) {
  if (ns.empty()) return common::Err(PlatformError::invalid_key("namespace cannot be empty"));
  if (ns.size() > 64) {
    return common::Err(PlatformError::invalid_key(fmt::format("namespace too long: {} chars", ns.size())));
  }
  auto bad = [&] { return common::Err(PlatformError::invalid_key("invalid namespace format: " + std::string(ns))); };
  // Must come before the loop, which decodes code points from the text. The loop has no step of
  // its own and relies on next_code_point to advance pos.
  if (!unicode::is_valid_utf8(ns)) return bad();
  for (std::size_t pos = 0; pos < ns.size();) {
    char32_t c = unicode::next_code_point(ns, pos);
    if (c == U'-' || c == U'_') continue;
    if (!unicode::is_alphanumeric(c)) return bad();
  }
  return {};
}

// A tenant id holding ":" (or "%") is written with those two characters percent-escaped, so the
// text always splits unambiguously at its first two ":"; other tenant ids appear unchanged.
std::string cursor_tenant(std::string_view tenant_id) {
  if (tenant_id.find_first_of(":%") == std::string_view::npos) return std::string(tenant_id);
  std::string out;
  for (char c : tenant_id) {
    // "%" is escaped too, so that different tenants stay different: "a:b" gives "a%3Ab", while
    // "a%3Ab" gives "a%253Ab".
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The key goes last and unescaped, since the reader takes everything after the second ":" as the
// key. Tenant "a:b", namespace "n" and key "x:y" give "a%3Ab:n:x:y" before encoding.
std::string create_cursor(std::string_view tenant_id, std::string_view ns, std::string_view last_key) {
  std::string text = cursor_tenant(tenant_id);
  text.reserve(text.size() + ns.size() + last_key.size() + 2);
  text.append(":").append(ns).append(":").append(last_key);
  return common::base64::encode(text);
}

error::PlatformResult<std::string> validate_and_decode_cursor(std::string_view cursor, std::string_view tenant_id,
                                                              std::string_view ns) {
  auto decoded = common::base64::decode(cursor);
  if (!decoded.ok()) return common::Err(PlatformError::malformed_cursor());
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!unicode::is_valid_utf8(text)) return common::Err(PlatformError::malformed_cursor());
  std::size_t first = text.find(':');
  // A missing first ":" is carried over as npos, so one test below covers both separators. In
  // "a%3Ab:n:x:y" they are at 5 and 7, which leaves "x:y" as the key.
  std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return common::Err(PlatformError::malformed_cursor());
  // The tenant is compared in its escaped form, as create_cursor wrote it.
  if (text.substr(0, first) != cursor_tenant(tenant_id) || text.substr(first + 1, second - first - 1) != ns) {
    return common::Err(PlatformError::unauthorized_cursor());
  }
  return std::string(text.substr(second + 1));
}

}  // namespace platform::kv
