/*
 * Parses a multipart body given as a byte array and a boundary string, and returns its parts to
 * the script as a V8 array. Each part becomes an array in fixed order: name, filename, content
 * type, data. A name that cannot be converted fails the whole op, while the filename and content
 * type fall back to null.
 */
#include "runtime/ops/web_apis/multipart_ops.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "common/http/multipart.hpp"
#include "runtime/host/convert.hpp"

namespace runtime::ops::web_apis {

namespace {

// A missing text and one that fails to convert both become null, so the script cannot tell them
// apart.
v8::Local<v8::Value> text_or_null(v8::Isolate* isolate, const std::optional<std::string>& text) {
  v8::Local<v8::String> s;
  if (!text || !host::convert::to_v8_string(isolate, *text).ToLocal(&s)) return v8::Null(isolate);
  return s;
}

}  // namespace

host::OpResult op_multipart_parse(host::OpCall& call) {
  auto bytes = call.uint8array(0);
  if (!bytes.ok()) return host::fail(std::move(bytes).error());
  const std::string boundary = call.string_or_empty(1);
  // This is a view, not a copy, so `bytes` must stay alive while the body is parsed.
  const std::string_view body(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  common::http::ParsedForm form = common::http::parse_form(body, boundary);

  v8::Isolate* isolate = call.isolate();
  v8::Local<v8::Context> context = call.context();
  v8::Local<v8::Array> out = v8::Array::New(isolate, static_cast<int>(form.parts.size()));
  for (std::size_t i = 0; i < form.parts.size(); ++i) {
    const auto& part = form.parts[i];
    v8::Local<v8::String> name;
    if (!host::convert::to_v8_string(isolate, part.headers.name).ToLocal(&name)) {
      return host::fail(host::OpError::range("Invalid string length"));
    }
    std::vector<std::uint8_t> data(part.data.begin(), part.data.end());
    v8::Local<v8::Value> fields[] = {name, text_or_null(isolate, part.headers.filename),
                                     text_or_null(isolate, part.headers.content_type),
                                     host::convert::to_uint8array(isolate, data)};
    v8::Local<v8::Array> entry = v8::Array::New(isolate, fields, 4);
    // An empty result means that a script exception is pending; FromMaybe(false) turns it into the
    // failure branch.
    if (!out->Set(context, static_cast<std::uint32_t>(i), entry).FromMaybe(false)) {
      return host::fail(host::OpError::pending_exception());
    }
  }
  call.info().GetReturnValue().Set(out);
  return host::OpValue(std::monostate{});
}

}  // namespace runtime::ops::web_apis
