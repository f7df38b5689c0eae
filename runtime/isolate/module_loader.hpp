// Bundle validation: the cheap text check that a server bundle mentions its request handler,
// run by the worker pool before a bundle is sent to a worker. Pure; callable from any thread.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "runtime/isolate/types.hpp"

namespace runtime::module_loader {

class BundleValidator {
 public:
  // Success when the text contains "handleRequest" anywhere (comments and strings included),
  // else RuntimeError::InvalidBundle.
  static common::Result<void, types::RuntimeError> validate(std::string_view bundle);
};

}  // namespace runtime::module_loader
