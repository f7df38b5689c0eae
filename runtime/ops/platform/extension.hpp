// The "brisendal_platform" extension: the 20 async ops behind the "platform" object, in their
// fixed declaration order. init() is the registered form (an op-state initializer that puts
// nothing); ext() the bare record.
#pragma once

#include "runtime/host/extension.hpp"

namespace runtime::ops::platform::brisendal_platform {

host::Extension ext();
host::Extension init();

}  // namespace runtime::ops::platform::brisendal_platform
