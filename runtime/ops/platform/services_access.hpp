// Shared argument and op-state access of the platform ops: the worker's services handle and
// tenant id, and the text conversion of keys, namespaces and collections. Isolate thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "runtime/host/op_call.hpp"
#include "runtime/isolate/platform_services.hpp"

namespace runtime::ops::platform {

// Copies of what a platform call needs from the op state.
struct ServicesHandle {
  platform_services::PlatformServicesPtr services;
  std::string tenant_id;
};

// The services handle and tenant id, or the op state's missing-entry error.
common::Result<ServicesHandle, host::OpError> services_of(host::OpCall& call);

// Longest key, namespace, collection or prefix the ops copy out of the isolate, in UTF-16 units:
// every store refuses far shorter ones (1,024 bytes at most), so a longer one is refused here,
// before it is copied.
inline constexpr std::size_t k_max_platform_text = 65536;
// The TypeError of a string argument longer than k_max_platform_text (none for other values).
std::optional<host::OpError> text_too_long(v8::Local<v8::Value> value);

// A key, namespace or collection: a string as UTF-8; a number, BigInt or boolean through
// String(value); any other value (undefined, null, objects, symbols) is refused with TypeError
// "expected string, got <type>", so two different keys never collapse into ""; a string longer
// than k_max_platform_text is refused with text_too_long's TypeError.
common::Result<std::string, host::OpError> platform_text(host::OpCall& call, int i);

// The services' bound on values of `what` (none without services or when they name none).
std::optional<std::uint64_t> size_limit_of(host::OpCall& call, platform_services::SizedValue what);
// The services' refusal of a value of `size` bytes, as an op error whose message is `prefix`
// followed by the refusal's text.
host::OpError size_refusal_of(host::OpCall& call, platform_services::SizedValue what, std::uint64_t size,
                              std::string_view prefix);

// The bytes of an object from argument i, weighed before anything is copied: a Uint8Array, a
// plain Array of byte numbers (rules of OpCall::byte_list) or, when `base64` is set, a string of
// strict base64 text. `already` bytes of the same object came before; once they and these pass
// the services' StoredObject limit the call fails with their refusal (after `prefix`).
common::Result<std::vector<std::uint8_t>, host::OpError> object_bytes(host::OpCall& call, int i, bool base64,
                                                                      std::uint64_t already,
                                                                      std::string_view prefix);

}  // namespace runtime::ops::platform
