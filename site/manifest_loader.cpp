/*
 * Loads a manifest in stages, each ending the load with an invalid_manifest error: UTF-8 check,
 * strict read, then version and runtime. Storing comes last, so a rejected input leaves the
 * previously loaded manifest in place.
 */
#include "site/manifest_loader.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace site::manifest {

ServerResult<const Manifest*> ManifestLoader::load_from_bytes(std::string_view bytes) {
  if (auto fault = platform::unicode::find_utf8_fault(bytes)) {
    // Without error_len the input ended inside a character: "a" followed by a lone 0xC3 reports
    // index 1.
    std::string what = fault->error_len
                           ? fmt::format("invalid sequence of {} bytes at index {}", *fault->error_len, fault->valid_up_to)
                           : fmt::format("incomplete sequence at index {}", fault->valid_up_to);
    return common::Err(ServerError::invalid_manifest("Invalid UTF-8: " + what));
  }
  auto read = read_manifest(bytes);
  if (!read.ok()) return common::Err(ServerError::invalid_manifest(read.error().to_string()));
  if (auto valid = validate_manifest(*read); !valid.ok()) return common::Err(std::move(valid).error());
  manifest_ = std::move(read).value();
  // Points into the loader's own storage, so the next successful load overwrites what it refers
  // to.
  return &*manifest_;
}

ServerResult<void> ManifestLoader::validate_manifest(const Manifest& manifest) {
  if (manifest.version != 2) {
    return common::Err(ServerError::invalid_manifest(fmt::format("Unsupported manifest version: {}", manifest.version)));
  }
  if (manifest.runtime != "brisendal") {
    return common::Err(ServerError::invalid_manifest("Invalid runtime: " + manifest.runtime));
  }
  return {};
}

}  // namespace site::manifest
