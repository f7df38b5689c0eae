// HostError: a failure of the JavaScript host layer (an uncaught exception with its report, a
// terminated script, the heap limit, a refused snapshot). Plain value, safe to move across threads.
#pragma once

#include <string>

namespace runtime::host {

enum class HostErrorKind {
  Exception,        // a JavaScript exception reached the host (script, microtask or rejection)
  Terminated,       // the running JavaScript was stopped through the isolate handle
  HeapLimit,        // the isolate reached its heap limit; the script was stopped
  InvalidSnapshot,  // startup-snapshot bytes were refused before V8 saw them
  Internal,         // anything else the host layer could not do
};

struct HostError {
  HostErrorKind kind = HostErrorKind::Internal;
  // Display text. For exceptions: "Uncaught " + the stack (or message), plus the location
  // ("    at bundle.js:4:17") when the stack does not already hold it.
  std::string message;
  // Exception report (only for kind Exception): the exception's own text ("Error: x"),
  // the script name, 1-based line and column of the throw site (0 when unknown) and the stack.
  std::string exception_text;
  std::string script_name;
  int line = 0;
  int column = 0;
  std::string stack;

  const std::string& to_string() const { return message; }
  // Structural debug form: HostError { kind: Exception, message: "..." }.
  std::string debug() const;

  static HostError terminated();
  static HostError heap_limit(std::size_t limit_bytes);
  static HostError invalid_snapshot(std::string why);
  static HostError internal(std::string why);
};

const char* to_string(HostErrorKind kind);

}  // namespace runtime::host
