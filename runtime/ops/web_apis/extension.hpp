// The "brisendal_web_apis" extension: the 17 ops behind the web-platform globals, in their fixed
// declaration order, then the two timer ops of setTimeout/clearTimeout. Built afresh per runtime;
// the op declarations are constant data.
#pragma once

#include "runtime/host/extension.hpp"

namespace runtime::ops::web_apis::brisendal_web_apis {

host::Extension ext();

}  // namespace runtime::ops::web_apis::brisendal_web_apis
