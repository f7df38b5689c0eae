// The plain records of object storage (object metadata, listing entries, upload/download links)
// and their one JSON shape: pretty (sidecar files), compact (HTTP bodies) and value renderings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace platform::storage {

// What is known about one stored object. Maps are ordered by name; the order carries no meaning.
struct StorageMetadata {
  std::string content_type;
  std::uint64_t size = 0;
  std::uint64_t uploaded_at = 0;  // whole seconds since the Unix epoch
  std::map<std::string, std::string> tags;
  std::optional<std::string> filename;
  std::optional<std::string> etag;

  bool operator==(const StorageMetadata&) const = default;
};

// One entry of a listing.
struct StorageObjectInfo {
  std::string key;
  StorageMetadata metadata;
  std::uint64_t last_modified = 0;  // whole seconds since the Unix epoch

  bool operator==(const StorageObjectInfo&) const = default;
};

// An upload ("PUT") or download ("GET") link.
struct PresignedUrl {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::uint64_t expires_in = 0;  // seconds from issue

  bool operator==(const PresignedUrl&) const = default;
};

// JSON values with the members in field order; absent optionals are null.
common::Json to_json(const StorageMetadata& m);
common::Json to_json(const StorageObjectInfo& info);
common::Json to_json(const PresignedUrl& url);
common::Json to_json(const std::vector<StorageObjectInfo>& list);

// Two-space indented text without a final newline (the sidecar file form). Text that is not valid
// UTF-8 is written with U+FFFD in its place.
std::string to_pretty_json(const StorageMetadata& m);
// Text without any whitespace (HTTP answer bodies).
std::string to_compact_json(const StorageMetadata& m);
std::string to_compact_json(const std::vector<StorageObjectInfo>& list);

// Strict reader of the JSON form of StorageMetadata: unknown members are skipped, a repeated
// member fails, the required members are reported in the order content_type, size, uploaded_at,
// tags. The error is the reader's description of the problem.
common::Result<StorageMetadata, std::string> read_storage_metadata(std::string_view text);

}  // namespace platform::storage
