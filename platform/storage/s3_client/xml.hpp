// The XML documents of the S3 API that the client reads and writes, on pugixml (no DTDs, no
// external entities). Elements are matched by name whatever namespace the server declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform::storage::s3_client {

struct ListEntry {
  std::optional<std::string> key;
  std::optional<std::int64_t> last_modified;  // seconds since the Unix epoch
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
};

struct ListPage {
  std::vector<ListEntry> contents;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
};

struct ErrorDocument {
  std::string code;
  std::string message;
};

common::Result<ListPage, std::string> parse_list_objects_v2(std::string_view xml);
// The UploadId of an InitiateMultipartUploadResult (nullopt when it has none).
common::Result<std::optional<std::string>, std::string> parse_initiate_multipart(std::string_view xml);
// An <Error> document's code and message, when `xml` is one.
std::optional<ErrorDocument> parse_error(std::string_view xml);
// The name of the document's root element (empty when the text is not XML).
std::string root_name(std::string_view xml);
std::string complete_multipart_body(const std::vector<CompletedPart>& parts);

// "2024-01-01T00:00:00.000Z" to seconds since the Unix epoch.
std::optional<std::int64_t> parse_iso8601(std::string_view text);

}  // namespace platform::storage::s3_client
