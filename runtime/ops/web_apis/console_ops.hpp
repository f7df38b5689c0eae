// Web ops behind console, btoa and atob. Console ops write one whole line per call to standard
// output or standard error; lines of concurrent isolates never mix. Isolate thread only.
#pragma once

#include <string_view>

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::ops::web_apis {

// (message) -> nothing. A non-string message is converted with String(); an exception of that
// conversion propagates. A line that cannot be written (closed pipe) is lost silently.
host::OpResult op_console_log(host::OpCall& call);    // stdout, no prefix
host::OpResult op_console_error(host::OpCall& call);  // stderr, no prefix
host::OpResult op_console_warn(host::OpCall& call);   // stderr, "WARN: "
host::OpResult op_console_info(host::OpCall& call);   // stdout, "INFO: "
host::OpResult op_console_debug(host::OpCall& call);  // stdout, "DEBUG: "

// (input) -> base64 of the input's characters as bytes; a character above U+00FF fails with
// TypeError (code "EINVAL") "Invalid character for btoa: code point N".
host::OpResult op_btoa(host::OpCall& call);
// (input) -> one character per decoded byte; strict base64, failures as TypeError (code
// "EINVAL") "Invalid base64 input: " + the decoder's description.
host::OpResult op_atob(host::OpCall& call);

// Writes prefix, message and "\n" to `fd` as one line (retrying short writes, never raising
// SIGPIPE); serialised with every other console line of the process.
void write_console_line(int fd, std::string_view prefix, std::string_view message);

}  // namespace runtime::ops::web_apis
