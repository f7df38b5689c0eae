/*
 * Hashes a file into its tag; the length goes in first, and swapping the writes would change the
 * tags.
 */
#include "site/file_resolver/etag.hpp"

#include <fmt/format.h>

#include "common/siphash.hpp"

namespace site::file_resolver {

std::string calculate_etag(std::string_view content) {
  common::SipHasher13 hasher;
  hasher.write_u64_le(content.size());
  hasher.write(content);
  return fmt::format("{:x}", hasher.finish());
}

}  // namespace site::file_resolver
