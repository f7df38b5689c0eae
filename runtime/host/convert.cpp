/*
 * Carries strings, integers, bytes and JSON between V8 and the host. Towards the host, converters
 * that can fail return a Conv with the value or an OpError; pending_exception means that V8
 * already holds a thrown exception, so no second one is described. JsonWalker recurses through a
 * JavaScript value and collects members in ObjectBuilder, under optional limits. Towards V8,
 * from_op_value picks the converter for an op's result and from_json rebuilds nested values; there
 * an empty MaybeLocal means failure.
 */
#include "runtime/host/convert.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace runtime::host::convert {

namespace {

OpError type_error(std::string m) { return OpError::arg_type(std::move(m)); }

}  // namespace

// The names go into error messages and differ from typeof: null gives "null" and an array "array".
// Functions and arrays are objects too, so they must be tested before the final "object".
std::string type_name(v8::Local<v8::Value> value) {
  if (value.IsEmpty() || value->IsUndefined()) return "undefined";
  if (value->IsNull()) return "null";
  if (value->IsBoolean()) return "boolean";
  if (value->IsNumber()) return "number";
  if (value->IsBigInt()) return "bigint";
  if (value->IsString()) return "string";
  if (value->IsSymbol()) return "symbol";
  if (value->IsFunction()) return "function";
  if (value->IsArray()) return "array";
  return "object";
}

// Utf8Length counts bytes, so the buffer fits exactly and has no room for a terminator, hence
// NO_NULL_TERMINATION. An unpaired surrogate is written as U+FFFD, so different strings can give
// the same text; ObjectBuilder deals with that for keys.
std::string utf8(v8::Isolate* isolate, v8::Local<v8::String> s) {
  const int len = s->Utf8Length(isolate);
  std::string out(static_cast<std::size_t>(len), '\0');
  if (len > 0)
    s->WriteUtf8(isolate, out.data(), len, nullptr,
                 v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

// Never runs script code: whatever is not a primitive string, a String object included, gives an
// empty result. utf8_coerced() is the one that converts.
std::string utf8_or_empty(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (value.IsEmpty() || !value->IsString()) return {};
  return utf8(isolate, value.As<v8::String>());
}

Conv<std::string> utf8_coerced(v8::Isolate* isolate, v8::Local<v8::Context> context,
                               v8::Local<v8::Value> value) {
  if (value->IsString()) return utf8(isolate, value.As<v8::String>());
  v8::Local<v8::String> s;
  // ToString can run the value's own toString and throws for a symbol. The exception stays in V8
  // and the error only points to it.
  if (!value->ToString(context).ToLocal(&s)) return common::Err(OpError::pending_exception());
  return utf8(isolate, s);
}

Conv<std::int32_t> to_i32(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (value->IsInt32()) return value.As<v8::Int32>()->Value();
  if (value->IsNumber()) {
    // The language's ToInt32: fraction dropped, modulo 2^32, NaN/Infinity -> 0.
    return value->Int32Value(context).FromMaybe(0);
  }
  if (value->IsBigInt()) {
    // Keeps the low 32 bits, as the number path does: 4294967295n gives -1 and 4294967301n gives
    // 5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.As<v8::BigInt>()->Uint64Value()));
  }
  return common::Err(type_error(std::string(k_expected_i32)));
}

// The result is the host's own copy, so later writes by the script do not reach it. Only the
// view's window is copied, not the whole buffer behind it.
Conv<std::vector<std::uint8_t>> uint8array_copy(v8::Local<v8::Value> value) {
  if (!value->IsUint8Array()) return common::Err(type_error(std::string(k_expected_view)));
  auto view = value.As<v8::Uint8Array>();
  auto buffer = view->Buffer();
  if (buffer.IsEmpty()) return common::Err(type_error(std::string(k_buffer_missing)));
  std::vector<std::uint8_t> out(view->ByteLength());
  if (!out.empty()) view->CopyContents(out.data(), out.size());
  return out;
}

// Numbers are clamped, not wrapped: NaN and -3 give 0, 2.9 gives 2, and anything from 2^64 up
// gives the maximum.
Conv<std::uint64_t> to_u64(v8::Local<v8::Value> value) {
  if (value->IsNumber()) {
    const double d = value.As<v8::Number>()->Value();
    if (std::isnan(d) || d <= 0) return std::uint64_t{0};
    // The constant is 2^64, the first double that does not fit; casting it or anything larger
    // would be undefined behaviour.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(d));
  }
  // BigInts wrap where numbers clamp: the low 64 bits are taken, so -1n gives the maximum.
  if (value->IsBigInt()) return value.As<v8::BigInt>()->Uint64Value();
  return common::Err(type_error("expected integer, got " + type_name(value)));
}

// Keeps "not given" apart from 0: null and undefined give an empty optional, while a value of a
// wrong type is still an error.
Conv<std::optional<std::uint64_t>> to_optional_u64(v8::Local<v8::Value> value) {
  if (value.IsEmpty() || value->IsNullOrUndefined()) return std::optional<std::uint64_t>();
  auto r = to_u64(value);
  if (!r.ok()) return common::Err(std::move(r).error());
  return std::optional<std::uint64_t>(r.value());
}

namespace {

// The members of an object being converted, appended in order. Keys that V8 hands out are
// distinct strings, but two keys with unpaired surrogates can both become the same text with
// U+FFFD: only keys holding U+FFFD are looked up (the later value replaces the earlier, in the
// earlier one's place), so an object of n members costs n appends, not n lookups over it.
class ObjectBuilder {
 public:
  void add(std::string key, common::Json value) {
    auto& members = out_.get_ref<common::Json::object_t&>();
    if (key.find("\xEF\xBF\xBD") != std::string::npos) {
      // Records the position the member is about to take. Positions stay right because members are
      // only appended or overwritten in place, whereas a pointer could go stale when the container
      // grows.
      auto [it, fresh] = replaced_.try_emplace(key, members.size());
      if (!fresh) {
        std::next(members.begin(), static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
        return;
      }
    }
    members.emplace_back(std::move(key), std::move(value));
  }
  // Moves the object out, so the builder is finished after this call.
  common::Json take() { return std::move(out_); }

 private:
  common::Json out_ = common::Json::object();
  std::unordered_map<std::string, std::size_t, common::SecretKeyHash, std::equal_to<>> replaced_;
};

// Serves one conversion. walk() handles a single value and calls array(), map() or object(), which
// call walk() again for each member, all sharing the stack, the budget and the countdown. A null
// budget or stop switches that limit off.
struct JsonWalker {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  std::vector<v8::Local<v8::Object>> stack;  // objects being converted (cycle check)
  JsonBudget* budget = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::uint32_t until_check = k_stop_check_interval;

  // Values converted between two looks at the stop flag.
  static constexpr std::uint32_t k_stop_check_interval = 4096;

  // False once the isolate was told to stop (looked at every k_stop_check_interval values).
  bool running() {
    // The countdown starts at 4096, so the first look at the flag comes with the 4096th value, and
    // smaller conversions finish without reading it.
    if (--until_check != 0) return true;
    until_check = k_stop_check_interval;
    return stop == nullptr || !stop->load(std::memory_order_relaxed);
  }
  static Conv<common::Json> stopped() { return common::Err(OpError::other(std::string(k_conversion_stopped))); }

  // Counts `bytes` of JSON text and `host` bytes of this process against the budget; false once
  // it is spent.
  bool weigh(std::uint64_t bytes, std::uint64_t host) {
    // Adds first and compares afterwards, so the value that breaks the budget is already counted
    // in it.
    if (budget == nullptr) return true;
    budget->counted += bytes;
    budget->host_counted += host;
    return !budget->exceeded();
  }
  bool weigh_value() { return weigh(1, k_json_value_weight); }
  Conv<common::Json> over_budget() { return common::Err(type_error("value too large to convert")); }
  Conv<std::string> text(v8::Local<v8::String> s) {
    const auto length = static_cast<std::uint64_t>(s->Length());
    // Weighed before the copy is made, so a string that is too large is refused without allocating
    // its text. The length is in UTF-16 units, not UTF-8 bytes.
    if (!weigh(length, length + k_json_text_weight)) return common::Err(type_error("value too large to convert"));
    return utf8(isolate, s);
  }

  Conv<common::Json> fail(std::string what) {
    return common::Err(type_error("cannot convert " + what + " to JSON"));
  }

  Conv<common::Json> walk(v8::Local<v8::Value> v) {
    if (!running()) return stopped();
    // Undefined becomes null at the top level, in arrays and as a Map value; object() leaves such
    // members out before they get here.
    if (v.IsEmpty() || v->IsNullOrUndefined()) return weigh_value() ? common::Json(nullptr) : over_budget();
    // Strings come before weigh_value() because text() does their weighing, and they would
    // otherwise be counted twice. A String object is unwrapped to its text.
    if (v->IsString() || v->IsStringObject()) {
      auto s = text(v->IsString() ? v.As<v8::String>() : v.As<v8::StringObject>()->ValueOf());
      if (!s.ok()) return common::Err(std::move(s).error());
      return common::Json(std::move(s).value());
    }
    if (!weigh_value()) return over_budget();
    if (v->IsBoolean()) return common::Json(v->IsTrue());
    if (v->IsNumber()) return number(v.As<v8::Number>()->Value());
    if (v->IsBigInt()) return fail("BigInt");
    if (v->IsSymbol()) return fail("symbol");
    // Must come before the object case, where a typed array would turn into an object with one
    // member per element.
    if (v->IsArrayBuffer() || v->IsArrayBufferView() || v->IsSharedArrayBuffer())
      return fail("binary data");
    if (!v->IsObject()) return fail(type_name(v));
    auto obj = v.As<v8::Object>();
    // The stack holds only the objects that enclose this one. In {a: x, b: x} the same x is
    // converted twice without an error; only an object inside itself is refused.
    for (const auto& seen : stack)
      if (seen == obj) return common::Err(type_error("cannot convert a cyclic value to JSON"));
    // This limit also bounds the recursion of walk() on the native stack, and the length of the
    // cycle search above.
    if (static_cast<int>(stack.size()) >= k_max_json_depth)
      return common::Err(type_error("value nested too deeply to convert to JSON"));
    stack.push_back(obj);
    // What is neither an array nor a Map goes by its own enumerable properties, so a Date, a Set
    // or a plain function becomes {}. The result is held until after the pop, which keeps the
    // stack balanced when a member fails.
    auto r = v->IsArray() ? array(v.As<v8::Array>())
             : v->IsMap() ? map(v.As<v8::Map>())
                          : object(obj);
    stack.pop_back();
    return r;
  }

  // Whole numbers in the 32-bit ranges are stored as integers, so 5 is written as 5 and not 5.0;
  // 4294967296 stays a double. So does -0, because an integer would lose its sign. NaN and the
  // infinities become null, as JSON has no form for them.
  static common::Json number(double d) {
    if (!std::isfinite(d)) return common::Json(nullptr);
    if (d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
      if (d >= 0 && d <= 4294967295.0) return common::Json(static_cast<std::uint64_t>(d));
      if (d < 0 && d >= -2147483648.0) return common::Json(static_cast<std::int64_t>(d));
    }
    return common::Json(d);
  }

  Conv<common::Json> array(v8::Local<v8::Array> a) {
    common::Json out = common::Json::array();
    // The length is read once, although a getter may change the array during the loop. Holes and
    // elements that have gone read as undefined and become null; each still passes through walk(),
    // so a huge sparse array counts against the limits.
    const std::uint32_t n = a->Length();
    for (std::uint32_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> e;
      if (!a->Get(context, i).ToLocal(&e)) return common::Err(OpError::pending_exception());
      auto r = walk(e);
      if (!r.ok()) return r;
      out.push_back(std::move(r).value());
    }
    return out;
  }

  Conv<common::Json> map(v8::Local<v8::Map> m) {
    // AsArray takes a snapshot, so a getter that changes the Map during the walk does not shift
    // the pairs.
    auto entries = m->AsArray();  // [k0, v0, k1, v1, ...]
    ObjectBuilder out;
    const std::uint32_t n = entries->Length();
    for (std::uint32_t i = 0; i + 1 < n; i += 2) {
      v8::Local<v8::Value> k, val;
      if (!entries->Get(context, i).ToLocal(&k) || !entries->Get(context, i + 1).ToLocal(&val))
        return common::Err(OpError::pending_exception());
      // One such key fails the whole conversion. As text, the keys 1 and "1" would become the same
      // member.
      if (!k->IsString()) return fail("Map with a non-string key");
      auto name = text(k.As<v8::String>());
      if (!name.ok()) return common::Err(std::move(name).error());
      auto r = walk(val);
      if (!r.ok()) return r;
      out.add(std::move(name).value(), std::move(r).value());
    }
    return out.take();
  }

  Conv<common::Json> object(v8::Local<v8::Object> o) {
    v8::Local<v8::Array> keys;
    if (!o->GetOwnPropertyNames(context, v8::ONLY_ENUMERABLE,
                                v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys))
      return common::Err(OpError::pending_exception());
    ObjectBuilder out;
    const std::uint32_t n = keys->Length();
    for (std::uint32_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> k, val;
      if (!keys->Get(context, i).ToLocal(&k)) return common::Err(OpError::pending_exception());
      // kConvertToString has already turned index keys into strings, so the keys skipped here are
      // symbols.
      if (!k->IsString()) continue;
      // May run a getter or a proxy trap, and so may throw or change the object.
      if (!o->Get(context, k).ToLocal(&val)) return common::Err(OpError::pending_exception());
      // Tested before the name is weighed, so a dropped member adds nothing to the budget: {a:
      // undefined, b: 1} gives {"b":1}.
      if (val->IsUndefined()) continue;
      auto name = text(k.As<v8::String>());
      if (!name.ok()) return common::Err(std::move(name).error());
      auto r = walk(val);
      if (!r.ok()) return r;
      out.add(std::move(name).value(), std::move(r).value());
    }
    return out.take();
  }
};

}  // namespace

Conv<common::Json> to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           v8::Local<v8::Value> value) {
  // Without a budget or a stop flag, only the depth limit and the cycle check apply.
  JsonWalker w{isolate, context, {}};
  return w.walk(value);
}

Conv<common::Json> to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           v8::Local<v8::Value> value, JsonBudget& budget) {
  // The counts are added to the caller's budget and stay there even on failure, so one budget can
  // span several conversions.
  JsonWalker w{isolate, context, {}, &budget};
  return w.walk(value);
}

Conv<common::Json> to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           v8::Local<v8::Value> value, JsonLimits limits) {
  JsonWalker w{isolate, context, {}, limits.budget, limits.stop};
  return w.walk(value);
}

// Accepts plain arrays only; a Uint8Array is refused here and belongs to uint8array_copy(). The
// first element of a wrong type fails the whole list.
Conv<std::vector<std::uint8_t>> byte_list(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                          v8::Local<v8::Value> value) {
  (void)isolate;
  if (!value->IsArray()) return common::Err(type_error("expected array, got " + type_name(value)));
  auto a = value.As<v8::Array>();
  const std::uint32_t n = a->Length();
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    v8::Local<v8::Value> e;
    if (!a->Get(context, i).ToLocal(&e)) return common::Err(OpError::pending_exception());
    if (e->IsNumber()) {
      const double d = e.As<v8::Number>()->Value();
      // Numbers are clamped to a byte: -4 and NaN give 0, 7.9 gives 7, 300 gives 255.
      if (std::isnan(d) || d <= 0)
        out.push_back(0);
      else if (d >= 255)
        out.push_back(255);
      else
        out.push_back(static_cast<std::uint8_t>(d));
    } else if (e->IsBigInt()) {
      // BigInts keep their low 8 bits instead, so 300n gives 44.
      out.push_back(static_cast<std::uint8_t>(e.As<v8::BigInt>()->Uint64Value()));
    } else {
      return common::Err(type_error("expected number, got " + type_name(e)));
    }
  }
  return out;
}

v8::MaybeLocal<v8::String> to_v8_string(v8::Isolate* isolate, std::string_view s) {
  // Has to come before the cast to int below. The limit is in UTF-16 units and the size in bytes,
  // so long non-ASCII text can be refused although its units would fit. This path returns empty
  // without throwing in V8.
  if (s.size() > static_cast<std::size_t>(v8::String::kMaxLength)) return {};
  return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(s.size()));
}

v8::MaybeLocal<v8::Value> from_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                    const common::Json& j) {
  constexpr std::int64_t k_max_safe = 9007199254740991;  // 2^53 - 1
  switch (j.type()) {
    case common::Json::value_t::null:
    case common::Json::value_t::discarded: return v8::Null(isolate);
    case common::Json::value_t::boolean: return v8::Boolean::New(isolate, j.get<bool>());
    case common::Json::value_t::number_integer: {
      const std::int64_t n = j.get<std::int64_t>();
      // A double holds every integer in this range exactly. From 9007199254740992 on a BigInt is
      // made, so nothing is rounded, but the script sees another type depending on the size.
      if (n >= -k_max_safe && n <= k_max_safe)
        return v8::Number::New(isolate, static_cast<double>(n));
      return v8::BigInt::New(isolate, n);
    }
    case common::Json::value_t::number_unsigned: {
      const std::uint64_t n = j.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(k_max_safe))
        return v8::Number::New(isolate, static_cast<double>(n));
      return v8::BigInt::NewFromUnsigned(isolate, n);
    }
    case common::Json::value_t::number_float: return v8::Number::New(isolate, j.get<double>());
    case common::Json::value_t::string: {
      v8::Local<v8::String> s;
      if (!to_v8_string(isolate, j.get_ref<const std::string&>()).ToLocal(&s)) return {};
      return s;
    }
    case common::Json::value_t::binary: return v8::Null(isolate);
    case common::Json::value_t::array: {
      auto arr = v8::Array::New(isolate, static_cast<int>(j.size()));
      std::uint32_t i = 0;
      for (const auto& e : j) {
        v8::Local<v8::Value> v;
        if (!from_json(isolate, context, e).ToLocal(&v)) return {};
        if (arr->Set(context, i++, v).IsNothing()) return {};
      }
      return arr;
    }
    case common::Json::value_t::object: {
      auto obj = v8::Object::New(isolate);
      for (const auto& [k, e] : j.items()) {
        v8::Local<v8::String> key;
        v8::Local<v8::Value> v;
        if (!to_v8_string(isolate, k).ToLocal(&key)) return {};
        if (!from_json(isolate, context, e).ToLocal(&v)) return {};
        // Defines an own property instead of assigning, so a key such as "__proto__" becomes an
        // ordinary member and no inherited setter runs.
        if (obj->CreateDataProperty(context, key, v).IsNothing()) return {};
      }
      return obj;
    }
  }
  return v8::Null(isolate);
}

v8::Local<v8::Uint8Array> to_uint8array(v8::Isolate* isolate, const std::vector<std::uint8_t>& b) {
  auto buffer = v8::ArrayBuffer::New(isolate, b.size());
  // The bytes are copied, so the vector may go away afterwards. An empty one is skipped because
  // its data pointer may be null.
  if (!b.empty()) std::memcpy(buffer->GetBackingStore()->Data(), b.data(), b.size());
  return v8::Uint8Array::New(buffer, 0, b.size());
}

v8::Local<v8::Array> to_number_array(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                     const std::vector<std::uint8_t>& b) {
  // The elements are made first and the array is created from them in one call, so no property is
  // set one by one and no context is needed.
  std::vector<v8::Local<v8::Value>> elems;
  elems.reserve(b.size());
  for (std::uint8_t x : b) elems.push_back(v8::Integer::NewFromUnsigned(isolate, x));
  (void)context;
  return v8::Array::New(isolate, elems.data(), elems.size());
}

// `nothing` is what the script gets from an op without a result, chosen by the caller. Two
// alternatives carry bytes, and their type decides the outcome: Uint8Bytes arrives as a
// Uint8Array, ByteList as a plain array of numbers. A new alternative in OpValue needs its own
// overload here.
v8::MaybeLocal<v8::Value> from_op_value(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                        const OpValue& value, v8::Local<v8::Value> nothing) {
  struct Visitor {
    v8::Isolate* isolate;
    v8::Local<v8::Context> context;
    v8::Local<v8::Value> nothing;
    v8::MaybeLocal<v8::Value> operator()(std::monostate) const { return nothing; }
    v8::MaybeLocal<v8::Value> operator()(bool b) const { return v8::Boolean::New(isolate, b); }
    v8::MaybeLocal<v8::Value> operator()(double d) const { return v8::Number::New(isolate, d); }
    v8::MaybeLocal<v8::Value> operator()(const std::string& s) const {
      v8::Local<v8::String> out;
      if (!to_v8_string(isolate, s).ToLocal(&out)) return {};
      return out;
    }
    v8::MaybeLocal<v8::Value> operator()(const common::Json& j) const {
      return from_json(isolate, context, j);
    }
    v8::MaybeLocal<v8::Value> operator()(const Uint8Bytes& b) const {
      return to_uint8array(isolate, b.bytes);
    }
    v8::MaybeLocal<v8::Value> operator()(const ByteList& b) const {
      return to_number_array(isolate, context, b.bytes);
    }
  };
  return std::visit(Visitor{isolate, context, nothing}, value);
}

}  // namespace runtime::host::convert
