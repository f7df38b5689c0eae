/*
 * Turns one script call into a URL parse and hands the components back as a plain object.
 * op_url_parse converts the arguments, lets url_parser do the work, then passes each component to
 * set_member. The first failure ends the call with an error, so a half-filled record is never
 * returned.
 */
#include "runtime/ops/web_apis/url_ops.hpp"

#include <optional>
#include <string>
#include <utility>

#include "runtime/host/convert.hpp"
#include "runtime/ops/web_apis/url_parser.hpp"

namespace runtime::ops::web_apis {

namespace {

// Adds one string member; a component too long for a V8 string gives RangeError.
std::optional<host::OpError> set_member(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                        v8::Local<v8::Object> obj, const char* name,
                                        const std::string& value) {
  v8::Local<v8::String> text;
  if (!host::convert::to_v8_string(isolate, value).ToLocal(&text)) {
    return host::OpError::range("Invalid string length");
  }
  v8::Local<v8::String> key =
      v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized).ToLocalChecked();
  // CreateDataProperty defines an own property, so a setter on Object.prototype is not run. A
  // failure here is reported as an exception already pending in the isolate.
  if (!obj->CreateDataProperty(context, key, text).FromMaybe(false)) {
    return host::OpError::pending_exception();
  }
  return std::nullopt;
}

}  // namespace

host::OpResult op_url_parse(host::OpCall& call) {
  const std::string url = call.string_or_empty(0);
  std::optional<std::string> base;
  if (!call.is_nullish(1)) base = call.string_or_empty(1);

  // The parser takes views, so url and base must outlive this call.
  auto parsed = url_parser::parse_components(
      url, base ? std::optional<std::string_view>(*base) : std::nullopt);
  if (!parsed.ok()) return host::fail(host::OpError::url(std::string(parsed.error().message())));

  // The record is built straight on the V8 heap (keys in the documented order).
  const url_parser::UrlComponents& c = *parsed;
  v8::Isolate* isolate = call.isolate();
  v8::Local<v8::Context> context = call.context();
  v8::Local<v8::Object> record = v8::Object::New(isolate);
  const std::pair<const char*, const std::string*> members[] = {
      {"href", &c.href},         {"protocol", &c.protocol}, {"hostname", &c.hostname},
      {"port", &c.port},         {"pathname", &c.pathname}, {"search", &c.search},
      {"hash", &c.hash},         {"host", &c.host},         {"origin", &c.origin},
  };
  for (const auto& [name, value] : members) {
    if (auto error = set_member(isolate, context, record, name, *value)) {
      return host::fail(std::move(*error));
    }
  }
  // The object goes out through the call info, set only once its members are in place, so the
  // returned OpValue is empty.
  call.info().GetReturnValue().Set(record);
  return host::OpValue(std::monostate{});
}

}  // namespace runtime::ops::web_apis
