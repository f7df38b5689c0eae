// The one fixed external-reference list for startup snapshots: every op callback of both
// extensions (web, then platform) plus the host layer's own, null-terminated. Identical for every
// runtime of this binary, so a web-only snapshot loads into a runtime that adds platform ops.
#pragma once

#include <cstdint>

namespace runtime::ops {

// Built once; lives for the whole process.
const std::intptr_t* external_references();

}  // namespace runtime::ops
