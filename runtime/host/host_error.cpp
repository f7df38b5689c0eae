/*
 * Gives the host error kinds their names and builds the failures that carry no JavaScript
 * exception: the factories set kind and message, and leave the script location and stack at their
 * defaults.
 */
#include "runtime/host/host_error.hpp"

#include "common/debug_format.hpp"

namespace runtime::host {

const char* to_string(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::Exception: return "Exception";
    case HostErrorKind::Terminated: return "Terminated";
    case HostErrorKind::HeapLimit: return "HeapLimit";
    case HostErrorKind::InvalidSnapshot: return "InvalidSnapshot";
    case HostErrorKind::Internal: return "Internal";
  }
  // Reached for a value outside the enumerators. With no default case, compilers can warn when a
  // new kind has no name here.
  return "?";
}

std::string HostError::debug() const {
  // The qualified call is needed because the member to_string hides the free function inside
  // HostError.
  return common::DebugStruct("HostError")
      .field("kind", host::to_string(kind))
      .str("message", message)
      .finish();
}

HostError HostError::terminated() {
  HostError e;
  e.kind = HostErrorKind::Terminated;
  e.message = "execution terminated";
  return e;
}

HostError HostError::heap_limit(std::size_t limit_bytes) {
  HostError e;
  e.kind = HostErrorKind::HeapLimit;
  e.message = "JavaScript heap limit of " + std::to_string(limit_bytes) +
              " bytes reached; execution stopped";
  return e;
}

HostError HostError::invalid_snapshot(std::string why) {
  HostError e;
  e.kind = HostErrorKind::InvalidSnapshot;
  e.message = "invalid startup snapshot: " + why;
  return e;
}

HostError HostError::internal(std::string why) {
  HostError e;
  e.kind = HostErrorKind::Internal;
  e.message = std::move(why);
  return e;
}

}  // namespace runtime::host
