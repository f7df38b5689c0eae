/*
 * Renders an error with its causes by following the cause_ pointers from the outermost error
 * inward.
 */
#include "common/error_value.hpp"

#include <fmt/format.h>

namespace common {

std::string ErrorValue::debug() const {
  std::string out = message_;
  if (!cause_) return out;
  out += "\n\nCaused by:";
  int i = 0;
  // Numbering starts at the first cause; the error's own message stands above the list without a
  // number.
  for (const ErrorValue* c = cause_.get(); c; c = c->cause_.get()) {
    out += fmt::format("\n    {}: {}", i++, c->message_);
  }
  return out;
}

std::string ErrorValue::chain_text() const {
  std::string out = message_;
  for (const ErrorValue* c = cause_.get(); c; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace common
