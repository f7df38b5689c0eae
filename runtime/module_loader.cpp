/*
 * Accepts a bundle when its text contains the substring handleRequest anywhere; nothing is parsed,
 * and an empty bundle fails.
 */
#include "runtime/module_loader.hpp"

namespace runtime::module_loader {

common::Result<void, types::RuntimeError> BundleValidator::validate(std::string_view bundle) {
  if (bundle.find("handleRequest") == std::string_view::npos)
    return common::Err(types::RuntimeError::invalid_bundle());
  return {};
}

}  // namespace runtime::module_loader
