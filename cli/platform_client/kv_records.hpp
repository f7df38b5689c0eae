// The records of a key listing's reply as the client reads them: strict about the members it
// names (required ones present, every one of its JSON type), blind to the others.
// Thread rule: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brisendal::platform_client {

// One listed key.
struct KvKeyMetadata {
  std::string name;
  std::optional<std::int64_t> expiration;  // null or absent: none
  std::optional<common::Json> metadata;    // null or absent: none
};

// Paging information of a listing.
struct KvResultInfo {
  std::uint64_t count = 0;
  std::optional<std::string> cursor;  // null or absent: none
};

// The reply of a key listing.
struct KvListResponse {
  bool success = false;
  std::vector<KvKeyMetadata> result;
  KvResultInfo result_info;

  // Decodes a reply; the error names the member that is missing or of the wrong type
  // ("result[2].expiration: expected a 64-bit integer").
  static common::Result<KvListResponse, std::string> from_json(const common::Json& body);
};

}  // namespace brisendal::platform_client
