// The storage HTTP API's records (upload, upload link, listing query) with their strict readers,
// and its operations on the development tenant's object storage: each checks its fields in a
// fixed order, touches storage only once every check has passed, and reports a ServerError.
// Thread rule: records are plain values of one request; operations share only the platform bundle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/platform.hpp"
#include "platform/storage/key.hpp"
#include "platform/storage/records.hpp"
#include "platform/tenant.hpp"
#include "site/error.hpp"

namespace site::storage_api {

using error::ServerError;
using error::ServerResult;
using Platform = platform::platform::PlatformServices::Ptr;

// Default and largest body of the storage routes: 100 MiB.
inline constexpr std::uint64_t k_body_limit = 104857600;
inline constexpr std::uint64_t k_default_list_limit = 100;

struct UploadRequest {
  std::string key;
  std::string data;  // standard base64, canonical padding
  std::string content_type;
  std::optional<std::map<std::string, std::string>> metadata;
};

struct GenerateUploadUrlRequest {
  std::string key;
  std::string content_type;
  std::optional<std::uint64_t> size_limit;  // 0 or absent: the tenant's largest file size
};

struct GenerateUploadUrlResponse {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::uint64_t expires_in = 0;

  static GenerateUploadUrlResponse from(platform::storage::PresignedUrl link);
  // {"url","method","headers","expires_in"} in this order.
  common::Json to_json() const;
};

struct ListQuery {
  std::optional<std::string> prefix;
  std::optional<std::uint64_t> limit;
};

// Why a JSON body was refused: it is not JSON at all (`not_json`), or it does not fit the record
// (a listed key given twice, a missing required key, a value of the wrong kind).
struct ReadError {
  bool not_json = false;
  std::string message;
};

// Readers of a JSON body (an object, or an array of the fields in table order): unknown keys are
// skipped; the message names the offending key. Nesting deeper than the JSON reader's limit is
// refused as not JSON.
common::Result<UploadRequest, ReadError> read_upload_request(std::string_view json_text);

// An upload read from a JSON body without a copy of its data: the other fields, and the content
// of the body's "data" string (escapes not yet undone), valid while the body lives. When the
// body's form left the data unlocated, `fields.data` holds it, read whole.
struct UploadRecord {
  UploadRequest fields;
  std::optional<std::string_view> data_json;
};
// The same record and the same refusals as read_upload_request, the data left in the body.
common::Result<UploadRecord, ReadError> read_upload_record(std::string_view json_text);
common::Result<GenerateUploadUrlRequest, ReadError> read_generate_upload_url_request(std::string_view json_text);
// The listing query from decoded name/value pairs: each key at most once, "limit" in decimal
// digits within 64 bits; other names are ignored.
common::Result<ListQuery, std::string> read_list_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// Refusal text of a client key checked for `use` (the storage's key rules: a key to store within the
// length bounds and without a backslash; every key not empty, without a leading "/", ".." segment
// or NUL), or nullopt when acceptable.
std::optional<std::string> key_refusal(std::string_view key, platform::storage::KeyUse use);
// The same for a listing prefix, which addresses stored keys: it may be empty or end where no
// object name begins yet ("docs/").
std::optional<std::string> prefix_refusal(std::string_view prefix);

// True when `content_type` is allowed by `allowed` (empty: everything): its media type (type and
// subtype, before any parameter) equals one of the allowed media types, ignoring case.
bool content_type_allowed(std::string_view content_type, const std::vector<std::string>& allowed);

// The operations act for the development tenant, on the storage of `platform` (whose base path is
// that tenant's key prefix): client keys are relative to it. Checks, in order:
// size limit, content type, key.
common::async::Task<ServerResult<GenerateUploadUrlResponse>> generate_upload_url(Platform platform,
                                                                                 GenerateUploadUrlRequest request);
// Checks, in order: base64, decoded size, content type, key. Stores with the key as file name,
// the base64 decoded piece by piece into the storage's streamed write (a fault met there leaves
// no object).
common::async::Task<ServerResult<void>> upload_file(Platform platform, UploadRequest request);
// upload_file for a record whose data is still in its body (which must outlive the operation).
common::async::Task<ServerResult<void>> upload_record(Platform platform, UploadRecord record);
common::async::Task<ServerResult<std::vector<platform::storage::StorageObjectInfo>>> list_files(Platform platform,
                                                                                                ListQuery query);
common::async::Task<ServerResult<platform::storage::StorageMetadata>> get_file_metadata(Platform platform,
                                                                                        std::string key);
common::async::Task<ServerResult<void>> delete_file(Platform platform, std::string key);

}  // namespace site::storage_api
