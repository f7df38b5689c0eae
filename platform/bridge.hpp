// PlatformOps: the JSON-level face of one platform service bundle: the key-value, document and
// storage operations that tenant JavaScript reaches, converting JSON arguments to the stores'
// types and results back. Stateless besides its bundle handle; callable from any thread. It acts
// for the bundle's tenant only (there is no tenant argument).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "common/json.hpp"
#include "platform/database/documents.hpp"
#include "platform/error.hpp"
#include "platform/kv/value.hpp"
#include "platform/platform.hpp"
#include "platform/storage/records.hpp"
#include "platform/storage/service.hpp"

namespace platform::bridge {

using common::Json;
using Bundle = ::platform::platform::PlatformServices;
template <class T>
using Task = common::async::Task<T>;
template <class T>
using PlatformResult = error::PlatformResult<T>;

// The value's JSON form (binary values as padded standard base64 text).
Json kv_value_to_json(kv::Value value);
// Never fails: null, booleans, numbers (as 64-bit floats), strings; arrays and objects kept whole.
kv::Value json_to_kv_value(Json json);
// Never fails: "limit" (a signed 64-bit integer), "skip" (a non-negative integer), "sort" and
// "projection" (any value but null); anything else, and a non-object, sets nothing.
database::FindOptions json_to_find_options(Json json);
// Documents come back from the database without their tenant member already.
inline Json document_to_json(Json document) { return document; }
// The metadata record of an upload: content type "application/octet-stream", the given size,
// upload time now, no tags, file name or entity tag; then, when `metadata` is an object, a string
// "contentType", a string "filename" and the string members of an object "tags". Everything
// else is ignored.
storage::StorageMetadata storage_metadata_from_json(const Json& metadata, std::uint64_t size);

class PlatformOps {
 public:
  explicit PlatformOps(Bundle::Ptr platform) : platform_(std::move(platform)) {}

  const Bundle::Ptr& platform() const { return platform_; }

  // Absent when the store has no live value.
  Task<PlatformResult<std::optional<Json>>> kv_get(std::string ns, std::string key) const;
  Task<PlatformResult<void>> kv_put(std::string ns, std::string key, Json value,
                                    std::optional<std::uint64_t> ttl_seconds) const;
  Task<PlatformResult<void>> kv_delete(std::string ns, std::string key) const;
  // Options with "cursor", "limit" and "prefix"; anything else fails with InvalidRequest.
  // The listing page as {"result", "success", "result_info"}.
  Task<PlatformResult<Json>> kv_list(std::string ns, Json options) const;

  // With the memory limit (MB) of the code the documents go to, they are read under its budget
  // (database::result_budget_bytes) and the read fails with QuotaExceeded past it.
  Task<PlatformResult<std::vector<Json>>> db_find(std::string collection, Json filter, Json options,
                                                  std::optional<std::uint64_t> reader_memory_limit_mb = {}) const;
  Task<PlatformResult<std::optional<Json>>> db_find_one(std::string collection, Json filter,
                                                        std::optional<std::uint64_t> reader_memory_limit_mb = {}) const;
  // The new document's id.
  Task<PlatformResult<std::string>> db_insert_one(std::string collection, Json document) const;
  // The documents matched and modified (each 0 or 1).
  Task<PlatformResult<database::UpdateResult>> db_update_one(std::string collection, Json filter,
                                                             Json update) const;
  // The documents removed (0 or 1).
  Task<PlatformResult<std::uint64_t>> db_delete_one(std::string collection, Json filter) const;

  // The link record as JSON ("url", "method", "headers", "expires_in").
  Task<PlatformResult<Json>> storage_generate_upload_url(std::string key, std::string content_type,
                                                         std::uint64_t size) const;
  Task<PlatformResult<void>> storage_put(std::string key, storage::Bytes data, Json metadata) const;
  // The object's bytes and metadata; absent only when the object does not exist (any other
  // storage failure is returned).
  Task<PlatformResult<std::optional<storage::StoredObject>>> storage_get(std::string key) const;
  Task<PlatformResult<Json>> storage_generate_download_url(std::string key, std::uint64_t seconds) const;
  Task<PlatformResult<void>> storage_delete(std::string key) const;
  // The listed objects as a JSON array, in storage's order.
  Task<PlatformResult<Json>> storage_list(std::string prefix, std::size_t limit) const;
  // The metadata record as JSON; absent only when the object does not exist.
  Task<PlatformResult<std::optional<Json>>> storage_get_metadata(std::string key) const;

 private:
  Bundle::Ptr platform_;
};

}  // namespace platform::bridge
