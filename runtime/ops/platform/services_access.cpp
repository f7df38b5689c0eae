#include "runtime/ops/platform/services_access.hpp"

#include "runtime/host/convert.hpp"

namespace runtime::ops::platform {

common::Result<ServicesHandle, host::OpError> services_of(host::OpCall& call) {
  host::OpState& state = call.state();
  HOST_TRY(services, state.borrow<platform_services::PlatformServicesPtr>());
  HOST_TRY(tenant, state.borrow<platform_services::TenantId>());
  return ServicesHandle{services.get(), tenant.get().value};
}

common::Result<std::string, host::OpError> platform_text(host::OpCall& call, int i) {
  v8::Local<v8::Value> v = call.arg(i);
  if (v->IsString()) return call.string_or_empty(i);
  if (v->IsNumber() || v->IsBigInt() || v->IsBoolean()) return call.string_coerced(i);
  return common::Err(
      host::OpError::arg_type("expected string, got " + host::convert::type_name(v)));
}

}  // namespace runtime::ops::platform
