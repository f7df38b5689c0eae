/*
 * Turns op arguments and op-state entries into values a platform call can own. Sizes are weighed
 * from lengths the engine already knows, so an oversized argument is refused before its contents
 * are copied; base64 text is weighed again once decoded. A missing services entry means no size
 * limit here, and services_of is what reports it as an error.
 */
#include "runtime/ops/platform/services_access.hpp"

#include "common/base64.hpp"
#include "runtime/host/convert.hpp"

namespace runtime::ops::platform {

// Length() counts UTF-16 units without copying the string. Exactly 65,536 units pass and 65,537
// are refused; values that are not strings pass, leaving the type check to the caller.
std::optional<host::OpError> text_too_long(v8::Local<v8::Value> value) {
  if (!value->IsString()) return std::nullopt;
  const int length = value.As<v8::String>()->Length();
  if (length <= static_cast<int>(k_max_platform_text)) return std::nullopt;
  return host::OpError::arg_type("expected a string of at most " + std::to_string(k_max_platform_text) +
                                 " characters, got " + std::to_string(length));
}

// The handle owns its copies, so a coroutine can keep using them after the op has returned and the
// op state may have changed.
common::Result<ServicesHandle, host::OpError> services_of(host::OpCall& call) {
  host::OpState& state = call.state();
  HOST_TRY(services, state.borrow<platform_services::PlatformServicesPtr>());
  HOST_TRY(tenant, state.borrow<platform_services::TenantId>());
  return ServicesHandle{services.get(), tenant.get().value};
}

common::Result<std::string, host::OpError> platform_text(host::OpCall& call, int i) {
  v8::Local<v8::Value> v = call.arg(i);
  if (v->IsString()) {
    if (auto refused = text_too_long(v)) return common::Err(std::move(*refused));
    return call.string_or_empty(i);
  }
  if (v->IsNumber() || v->IsBigInt() || v->IsBoolean()) return call.string_coerced(i);
  return common::Err(
      host::OpError::arg_type("expected string, got " + host::convert::type_name(v)));
}

// Both a missing entry and a null pointer give nullopt, which callers treat as unbounded.
std::optional<std::uint64_t> size_limit_of(host::OpCall& call, platform_services::SizedValue what) {
  const auto* services = call.state().try_borrow<platform_services::PlatformServicesPtr>();
  if (services == nullptr || !*services) return std::nullopt;
  return (*services)->size_limit(what);
}

host::OpError size_refusal_of(host::OpCall& call, platform_services::SizedValue what, std::uint64_t size,
                              std::string_view prefix) {
  const auto* services = call.state().try_borrow<platform_services::PlatformServicesPtr>();
  std::string message(prefix);
  if (services != nullptr && *services) message += (*services)->size_refusal(what, size).message();
  return host::OpError::other(std::move(message));
}

common::Result<std::vector<std::uint8_t>, host::OpError> object_bytes(host::OpCall& call, int i, bool base64,
                                                                      std::uint64_t already,
                                                                      std::string_view prefix) {
  using platform_services::SizedValue;
  const std::optional<std::uint64_t> limit = size_limit_of(call, SizedValue::StoredObject);
  auto refuse_past = [&](std::uint64_t total) -> std::optional<host::OpError> {
    if (limit && total > *limit) return size_refusal_of(call, SizedValue::StoredObject, total, prefix);
    return std::nullopt;
  };
  v8::Local<v8::Value> v = call.arg(i);
  // With a limit of 100 and 90 bytes already taken, 10 more pass and 11 are refused.
  auto weigh = [&](std::uint64_t size) { return refuse_past(already + size); };
  if (v->IsUint8Array()) {
    if (auto refused = weigh(v.As<v8::Uint8Array>()->ByteLength())) return common::Err(std::move(*refused));
    return call.uint8array(i);
  }
  // Each element stands for one byte, so the array's length is its size before any element is
  // read.
  if (v->IsArray()) {
    if (auto refused = weigh(v.As<v8::Array>()->Length())) return common::Err(std::move(*refused));
    return call.byte_list(i);
  }
  if (base64 && v->IsString()) {
    // Strict base64 (padding required, nothing skipped): a text of n symbols decodes to at least
    // n / 4 * 3 - 2 bytes, or is refused by the decoder anyway.
    const auto length = static_cast<std::uint64_t>(v.As<v8::String>()->Length());
    // Eight symbols give 8 / 4 * 3 - 2 = 4, the size when two of them are padding. Below four
    // symbols the product is 0, and the guard keeps the unsigned subtraction from wrapping.
    const std::uint64_t least = length / 4 * 3 >= 2 ? length / 4 * 3 - 2 : 0;
    if (auto refused = weigh(least)) return common::Err(std::move(*refused));
    auto decoded = common::base64::decode(call.string_or_empty(i));
    if (!decoded.ok()) return common::Err(host::OpError::invalid_input("Invalid base64 input: " + decoded.error()));
    // The first weighing used a lower bound: with 5 bytes of room, eight unpadded symbols pass it
    // as 4 but decode to 6 and are refused here.
    if (auto refused = weigh(decoded->size())) return common::Err(std::move(*refused));
    return std::move(decoded).value();
  }
  return call.byte_list(i);  // refuses what is not an array with its type error
}

}  // namespace runtime::ops::platform
