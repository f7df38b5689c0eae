/*
 * Refuses a bundle whose text lacks the handler name; bundle_facts does the scan and remembers
 * recent results.
 */
#include "runtime/isolate/module_loader.hpp"

#include "runtime/isolate/bundle_facts.hpp"

namespace runtime::module_loader {

common::Result<void, types::RuntimeError> BundleValidator::validate(std::string_view bundle) {
  if (!bundle_facts::of(bundle)->names_handler)
    return common::Err(types::RuntimeError::invalid_bundle());
  return {};
}

}  // namespace runtime::module_loader
