// Web ops through which the runtime's own scripts report to the log: a failure of the request's
// JavaScript, and start-up progress lines. Not part of the API tenant code is given. Isolate thread.
#pragma once

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::ops::web_apis {

// (what, message, stack) -> nothing. Logs one error line naming the request being served (the
// op state's request_log::RequestLabel, when there is one), `what`, the message and the first
// frames of the stack, each bounded. Arguments are converted with String().
host::OpResult op_report_error(host::OpCall& call);
// (line) -> nothing. A start-up progress line, logged at debug level.
host::OpResult op_runtime_debug(host::OpCall& call);

}  // namespace runtime::ops::web_apis
