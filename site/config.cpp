/*
 * Turns a storage setting into the path of a bundle file, and a policy strategy into its debug
 * text.
 */
#include "site/config.hpp"

#include "common/debug_format.hpp"

namespace site::config {

std::filesystem::path bundle_path(const StorageBackend& storage, std::string_view file_name) {
  if (const auto* local = std::get_if<StorageBackend::Local>(&storage.value)) {
    return std::filesystem::path(local->path) / file_name;
  }
  return std::filesystem::path(file_name);
}

std::string PolicyResolutionStrategy::debug() const {
  // The numbers are positions in the variant, so reordering its alternatives would change the
  // names printed without a compile error; anything past 2 must be Custom, or std::get throws.
  switch (value.index()) {
    case 0: return "Automatic";
    case 1: return "Production";
    case 2: return "Development";
    default: {
      const auto& c = std::get<Custom>(value);
      return common::DebugStruct("Custom")
          .str("endpoint", c.endpoint)
          .field("timeout_ms", std::to_string(c.timeout_ms))
          .field("cache_ttl_seconds", std::to_string(c.cache_ttl_seconds))
          .finish();
    }
  }
}

}  // namespace site::config
