// `op_multipart_parse` of the web API extension: the multipart/form-data body of a Request or
// Response read by the one parser of common/http. Runs on the isolate's thread.
#pragma once

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::ops::web_apis {

// (bytes: Uint8Array, boundary: string) -> [[name, filename | null, contentType | null, Uint8Array]]
// for every part that came whole, in order; a malformed or cut-off body gives the parts before
// the fault. A non-view first argument throws TypeError.
host::OpResult op_multipart_parse(host::OpCall& call);

}  // namespace runtime::ops::web_apis
