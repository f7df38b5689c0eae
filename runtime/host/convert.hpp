// Value conversion between V8 and native values, written once for every op: strings, integers,
// byte views, byte lists and JSON (in both directions), with the host layer's fixed messages.
// Functions take V8 handles, so they run on the isolate's thread inside a HandleScope.
#pragma once

#include <v8.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::host::convert {

template <class T>
using Conv = common::Result<T, OpError>;

// Fixed messages of argument conversion (TypeError, no code).
inline constexpr std::string_view k_expected_i32 = "expected i32";
inline constexpr std::string_view k_expected_view = "expected typed ArrayBufferView";
inline constexpr std::string_view k_buffer_missing = "buffer missing";
inline constexpr std::string_view k_expected_string = "expected string";
// Deepest nesting accepted by to_json.
inline constexpr int k_max_json_depth = 128;

// The JavaScript type name used in messages: "undefined", "null", "boolean", "number",
// "bigint", "string", "symbol", "function", "array", "object".
std::string type_name(v8::Local<v8::Value> value);

// --- JavaScript -> native ---
// UTF-8 of a JavaScript string (unpaired surrogates -> U+FFFD); non-strings give "".
std::string utf8_or_empty(v8::Isolate* isolate, v8::Local<v8::Value> value);
// UTF-8 of a String handle.
std::string utf8(v8::Isolate* isolate, v8::Local<v8::String> s);
// String(value); failure = OpErrorKind::Exception (the exception stays pending).
Conv<std::string> utf8_coerced(v8::Isolate* isolate, v8::Local<v8::Context> context,
                               v8::Local<v8::Value> value);
Conv<std::int32_t> to_i32(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
Conv<std::vector<std::uint8_t>> uint8array_copy(v8::Local<v8::Value> value);
Conv<std::uint64_t> to_u64(v8::Local<v8::Value> value);
Conv<std::optional<std::uint64_t>> to_optional_u64(v8::Local<v8::Value> value);
// JSON form: null/undefined -> null; booleans; integers 0..4294967295 -> unsigned; negative
// int32 -> signed; other finite numbers (and -0) -> double; NaN/Inf -> null; strings and String
// objects; arrays by index (holes/undefined -> null); Map with only string keys -> object in map
// order; ArrayBuffer, views, BigInt, symbols, Maps with other keys -> TypeError "cannot convert
// <what> to JSON"; other objects -> own enumerable string-keyed properties (undefined values
// skipped). A cycle or nesting deeper than k_max_json_depth -> TypeError.
Conv<common::Json> to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           v8::Local<v8::Value> value);
// A bound on what a JSON conversion takes out of the isolate. Before a string is copied it is
// weighed by its length in UTF-16 units (never more than its UTF-8 size), every other value and
// every member counts one byte: `counted` never exceeds the value's compact JSON size (nor, for a
// lone string, its UTF-8 size). Once `counted` passes `max` the conversion stops, copying nothing
// more, and fails; exceeded() then says why.
// `host_counted` weighs what the converted value takes in this process instead (each value and
// each member a share of its own besides a string's text), against `host_max`: a value of many
// small members holds far more memory here than its JSON text is long.
struct JsonBudget {
  std::uint64_t max = 0;
  std::uint64_t counted = 0;
  std::uint64_t host_max = UINT64_MAX;
  std::uint64_t host_counted = 0;
  bool exceeded() const { return counted > max || host_counted > host_max; }
};
// host_max of a conversion without a bound of its own in an isolate without a heap limit.
inline constexpr std::uint64_t k_default_host_bound = std::uint64_t{256} << 20;
// The share of one converted value (and of one member's key) in host_counted.
inline constexpr std::uint64_t k_json_value_weight = sizeof(common::Json);
inline constexpr std::uint64_t k_json_text_weight = sizeof(std::string);
// to_json within `budget`.
Conv<common::Json> to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           v8::Local<v8::Value> value, JsonBudget& budget);
// A conversion's bound and its stop: with `budget` as above; once `stop` reads true (the
// isolate's time or memory limit ended its script) the conversion gives up within a few thousand
// values with k_conversion_stopped, so a request that was stopped does no more work here.
struct JsonLimits {
  JsonBudget* budget = nullptr;
  const std::atomic<bool>* stop = nullptr;
};
inline constexpr std::string_view k_conversion_stopped = "conversion stopped: the script was terminated";
// The time a conversion takes grows with the size of the value: members are appended, never
// looked up in the object being built.
Conv<common::Json> to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           v8::Local<v8::Value> value, JsonLimits limits);
// Plain Array of numbers -> bytes (truncate, clamp 0..255, NaN -> 0; BigInt mod 256);
// not an array -> "expected array, got <type>"; other element -> "expected number, got <type>".
Conv<std::vector<std::uint8_t>> byte_list(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                          v8::Local<v8::Value> value);

// --- native -> JavaScript ---
// A JavaScript string from UTF-8 (invalid sequences -> U+FFFD); empty handle only when the
// string is longer than V8 allows.
v8::MaybeLocal<v8::String> to_v8_string(v8::Isolate* isolate, std::string_view utf8);
// JSON -> plain JavaScript value: objects keep member order; integers with |n| <= 2^53-1 ->
// Number, beyond -> BigInt; doubles -> Number.
v8::MaybeLocal<v8::Value> from_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                    const common::Json& value);
v8::Local<v8::Uint8Array> to_uint8array(v8::Isolate* isolate, const std::vector<std::uint8_t>& b);
v8::Local<v8::Array> to_number_array(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                     const std::vector<std::uint8_t>& b);
// An OpValue as JavaScript; std::monostate gives `nothing` (undefined or null).
v8::MaybeLocal<v8::Value> from_op_value(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                        const OpValue& value, v8::Local<v8::Value> nothing);

}  // namespace runtime::host::convert
