// Shared argument and op-state access of the platform ops: the worker's services handle and
// tenant id, and the text conversion of keys, namespaces and collections. Isolate thread only.
#pragma once

#include <string>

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

// A key, namespace or collection: a string as UTF-8; a number, BigInt or boolean through
// String(value); any other value (undefined, null, objects, symbols) is refused with TypeError
// "expected string, got <type>", so two different keys never collapse into "".
common::Result<std::string, host::OpError> platform_text(host::OpCall& call, int i);

}  // namespace runtime::ops::platform
