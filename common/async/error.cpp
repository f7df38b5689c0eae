/*
 * Renders an AsyncError as text in two forms, each switching on the kind and reading only the
 * field that kind's factory filled.
 */
#include "common/async/error.hpp"

#include <fmt/format.h>

#include "common/debug_format.hpp"

namespace common::async {

// BlockingPoolError passes this text to std::runtime_error, so a change here also changes its
// what().
std::string AsyncError::message() const {
  switch (kind_) {
    case Kind::Closed:
      return "closed";
    case Kind::TimedOut:
      return "timed out";
    case Kind::PoolFull:
      return fmt::format("blocking pool is full: all {} threads are busy", max_threads_);
    case Kind::PoolShutDown:
      return "blocking pool is shut down";
    case Kind::ThreadStart:
      return fmt::format("failed to start a blocking-pool thread: {}", detail_);
  }
  // Reached only when kind_ matches no case; leaving out a default label lets compilers warn about
  // an unhandled new kind.
  return "unknown async error";
}

std::string AsyncError::debug() const {
  switch (kind_) {
    case Kind::Closed:
      return "Closed";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::PoolFull:
      return DebugStruct("PoolFull").field("max_threads", std::to_string(max_threads_)).finish();
    case Kind::PoolShutDown:
      return "PoolShutDown";
    case Kind::ThreadStart:
      return debug_tuple("ThreadStart", debug_quote(detail_));
  }
  return "Unknown";
}

}  // namespace common::async
