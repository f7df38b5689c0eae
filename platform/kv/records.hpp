// Records of a key listing: the request options (cursor, limit, prefix) and one result page,
// with their JSON forms. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace platform::kv {

struct ListRequest {
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> prefix;

  // Reads "cursor", "limit" and "prefix" (absent or null: not given; other keys ignored). The
  // error is the reader's complaint, e.g. "invalid type: string, expected u64 for `limit`".
  static common::Result<ListRequest, std::string> from_json(const common::Json& json);
};

struct KeyMetadata {
  std::string name;
  std::optional<std::uint64_t> expiration;
};

struct ResultInfo {
  std::optional<std::string> cursor;
  std::uint64_t count = 0;
};

struct ListResponse {
  std::vector<KeyMetadata> result;
  bool success = true;
  ResultInfo result_info;

  // {"result":[{"name","expiration"?}],"success","result_info":{"cursor"?,"count"}}.
  common::Json to_json() const;
  static common::Result<ListResponse, std::string> from_json(const common::Json& json);
};

}  // namespace platform::kv
