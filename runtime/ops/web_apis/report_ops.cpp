/*
 * Turns script calls into log lines: each op coerces its text arguments to strings, hands them to
 * request_log and returns an empty value.
 */
#include "runtime/ops/web_apis/report_ops.hpp"

#include "runtime/isolate/request_log.hpp"

namespace runtime::ops::web_apis {

host::OpResult op_report_error(host::OpCall& call) {
  HOST_TRY(what, call.string_coerced(0));
  HOST_TRY(message, call.string_coerced(1));
  HOST_TRY(stack, call.string_coerced(2));
  // The status the request is answered with, when the caller knows it.
  unsigned status = 0;
  if (call.length() > 3 && !call.is_nullish(3)) {
    HOST_TRY(given, call.i32(3));
    // A number outside 100 to 599, such as 0 or 700, leaves status at 0 instead of failing the op,
    // so the report is still logged.
    if (given >= 100 && given <= 599) status = static_cast<unsigned>(given);
  }
  const auto* label = call.state().try_borrow<request_log::RequestLabel>();
  request_log::failure(label, request_log::bounded(what, 100), request_log::one_line(message, stack), status);
  return host::OpValue{};
}

host::OpResult op_runtime_debug(host::OpCall& call) {
  HOST_TRY(line, call.string_coerced(0));
  request_log::startup(line);
  return host::OpValue{};
}

}  // namespace runtime::ops::web_apis
