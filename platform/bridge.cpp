/*
 * Carries key-value, database and storage calls to the platform's backends, turning JSON arguments
 * into typed ones and, where the caller wants JSON, results back into it. A PlatformOps method
 * logs the call, converts what it must, awaits one backend call through platform_ and hands a
 * failure on. Logging comes first because the arguments are then moved into the backend call and
 * can no longer be read. Arguments are taken by value so that they live in the coroutine's frame
 * while it is suspended; a reference could outlive its target.
 */
#include "platform/bridge.hpp"

#include <chrono>
#include <limits>

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "platform/storage/storage.hpp"
#include "platform/tenant.hpp"
#include "platform/unicode.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::bridge {

using common::Err;
using error::PlatformError;

namespace {

constexpr const char* kLogTarget = "platform::bridge";

std::shared_ptr<spdlog::logger> logger() { return common::log::get(kLogTarget); }

// Caller-chosen text in a log line, control characters escaped so it cannot forge lines.
std::string loggable(std::string_view s) { return unicode::escape_control(s); }

}  // namespace

Json kv_value_to_json(kv::Value value) { return value.to_json_value(); }

kv::Value json_to_kv_value(Json json) { return kv::Value::from_json_value(json); }

// Lenient by design of its checks: a value of the wrong type is skipped without an error and the
// field keeps its default. `{"limit":"5"}` sets no limit, and options that are not an object give
// the defaults throughout.
database::FindOptions json_to_find_options(Json json) {
  database::FindOptions out;
  if (!json.is_object()) return out;
  if (auto it = json.find("limit"); it != json.end()) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // numbers.
    if (it->is_number_unsigned()) {
      // The limit is signed. 9223372036854775808 (2^63) does not fit and is ignored; a bare cast
      // would make it negative.
      if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.limit = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    } else if (it->is_number_integer()) {
      // Negative numbers arrive here and are passed on as they are; the backend decides what they
      // mean.
      out.limit = it->get<std::int64_t>();
    }
  }
  if (auto it = json.find("skip"); it != json.end()) {
    if (it->is_number_unsigned()) {
      out.skip = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      out.skip = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  // Null counts as not given. Moving the value out is fine because `json` is this function's own
  // copy.
  if (auto it = json.find("sort"); it != json.end() && !it->is_null()) out.sort = std::move(*it);
  if (auto it = json.find("projection"); it != json.end() && !it->is_null()) out.projection = std::move(*it);
  return out;
}

// Size and upload time are set here and not read from `metadata`, so a `size` field in it has no
// effect. Metadata that is not an object, such as null, gives a record with the default type.
storage::StorageMetadata storage_metadata_from_json(const Json& metadata, std::uint64_t size) {
  storage::StorageMetadata out;
  out.content_type = "application/octet-stream";
  out.size = size;
  out.uploaded_at = tenant::current_timestamp();
  if (!metadata.is_object()) return out;
  // The input spells this name `contentType`, while the stored record writes `content_type`. The
  // latter is not recognised here.
  if (auto it = metadata.find("contentType"); it != metadata.end() && it->is_string()) {
    out.content_type = it->get<std::string>();
  }
  if (auto it = metadata.find("filename"); it != metadata.end() && it->is_string()) {
    out.filename = it->get<std::string>();
  }
  if (auto it = metadata.find("tags"); it != metadata.end() && it->is_object()) {
    for (auto tag = it->begin(); tag != it->end(); ++tag) {
      // Tags are judged one by one: `{"a":"x","b":3}` keeps `a` and drops `b`.
      if (tag.value().is_string()) out.tags[tag.key()] = tag.value().get<std::string>();
    }
  }
  return out;
}

Task<PlatformResult<std::optional<Json>>> PlatformOps::kv_get(std::string ns, std::string key) const {
  logger()->debug("KV get: {}/{}", loggable(ns), loggable(key));
  auto value = co_await platform_->kv_store->get(std::move(ns), std::move(key));
  if (!value) co_return Err(std::move(value).error());
  // Two layers are unwrapped: the result says whether the read worked, the optional inside whether
  // the key exists. A missing key is a success with an empty optional, not an error.
  if (!*value) co_return std::optional<Json>();
  co_return std::optional<Json>(kv_value_to_json(std::move(**value)));
}

// An absent ttl_seconds is passed on as absent, not as 0, so the store can tell the two apart.
Task<PlatformResult<void>> PlatformOps::kv_put(std::string ns, std::string key, Json value,
                                               std::optional<std::uint64_t> ttl_seconds) const {
  logger()->debug("KV put: {}/{}", loggable(ns), loggable(key));
  kv::Value stored = json_to_kv_value(std::move(value));
  co_return co_await platform_->kv_store->put(std::move(ns), std::move(key), std::move(stored), ttl_seconds);
}

Task<PlatformResult<void>> PlatformOps::kv_delete(std::string ns, std::string key) const {
  logger()->debug("KV delete: {}/{}", loggable(ns), loggable(key));
  co_return co_await platform_->kv_store->delete_key(std::move(ns), std::move(key));
}

Task<PlatformResult<Json>> PlatformOps::kv_list(std::string ns, Json options) const {
  logger()->debug("KV list: {} with request", loggable(ns));
  auto request = kv::ListRequest::from_json(options);
  // Malformed options end the call before the store is asked, and the error is the caller's: an
  // invalid request with the parser's reason attached.
  if (!request) co_return Err(PlatformError::invalid_request("Invalid list request: " + request.error()));
  auto page = co_await platform_->kv_store->list_paginated(std::move(ns), std::move(*request));
  if (!page) co_return Err(std::move(page).error());
  co_return page->to_json();
}

Task<PlatformResult<std::vector<Json>>> PlatformOps::db_find(
    std::string collection, Json filter, Json options, std::optional<std::uint64_t> reader_memory_limit_mb) const {
  logger()->debug("DB find: {} with filter", loggable(collection));
  database::FindOptions find_options = json_to_find_options(std::move(options));
  // Set after the conversion and from its own argument: json_to_find_options does not read this
  // field, so the options JSON cannot change the limit.
  find_options.reader_memory_limit_mb = reader_memory_limit_mb;
  auto documents = co_await platform_->database->find(std::move(collection), std::move(filter),
                                                       std::move(find_options));
  if (!documents) co_return Err(std::move(documents).error());
  std::vector<Json> out;
  out.reserve(documents->size());
  // Each document is moved, not copied, so `documents` holds only emptied values afterwards.
  for (Json& d : *documents) out.push_back(document_to_json(std::move(d)));
  co_return out;
}

Task<PlatformResult<std::optional<Json>>> PlatformOps::db_find_one(
    std::string collection, Json filter, std::optional<std::uint64_t> reader_memory_limit_mb) const {
  logger()->debug("DB findOne: {}", loggable(collection));
  auto document =
      co_await platform_->database->find_one(std::move(collection), std::move(filter), reader_memory_limit_mb);
  if (!document) co_return Err(std::move(document).error());
  // No match is a success with an empty optional, as in kv_get.
  if (!*document) co_return std::optional<Json>();
  co_return std::optional<Json>(document_to_json(std::move(**document)));
}

Task<PlatformResult<std::string>> PlatformOps::db_insert_one(std::string collection, Json document) const {
  logger()->debug("DB insertOne: {}", loggable(collection));
  co_return co_await platform_->database->insert_one(std::move(collection), std::move(document));
}

Task<PlatformResult<database::UpdateResult>> PlatformOps::db_update_one(std::string collection, Json filter,
                                                                        Json update) const {
  logger()->debug("DB updateOne: {}", loggable(collection));
  co_return co_await platform_->database->update_one(std::move(collection), std::move(filter), std::move(update));
}

Task<PlatformResult<std::uint64_t>> PlatformOps::db_delete_one(std::string collection, Json filter) const {
  logger()->debug("DB deleteOne: {}", loggable(collection));
  co_return co_await platform_->database->delete_one(std::move(collection), std::move(filter));
}

// No object bytes pass through here. The type and size are what the caller announces for the later
// upload, and they go to the backend unchecked.
Task<PlatformResult<Json>> PlatformOps::storage_generate_upload_url(std::string key, std::string content_type,
                                                                    std::uint64_t size) const {
  logger()->debug("Storage generateUploadUrl: {} ({}, {} bytes)", loggable(key), loggable(content_type), size);
  auto link = co_await platform_->storage->generate_upload_url(std::move(key), std::move(content_type), size);
  if (!link) co_return Err(std::move(link).error());
  co_return storage::to_json(*link);
}

Task<PlatformResult<void>> PlatformOps::storage_put(std::string key, storage::Bytes data, Json metadata) const {
  logger()->debug("Storage put (binary): {} ({} bytes)", loggable(key), data.size());
  // Has to be built before `data` is moved in the next statement, as the record takes its size
  // from data.size().
  storage::StorageMetadata record = storage_metadata_from_json(metadata, data.size());
  co_return co_await platform_->storage->put(std::move(key), std::move(data), std::move(record));
}

Task<PlatformResult<std::optional<storage::StoredObject>>> PlatformOps::storage_get(std::string key) const {
  logger()->debug("Storage get (binary): {}", loggable(key));
  auto object = co_await platform_->storage->get(std::move(key));
  if (!object) {
    // A missing object becomes an empty optional, while other failures stay errors, so the caller
    // can tell "not there" from "could not be read".
    if (storage::is_not_found(object.error())) co_return std::optional<storage::StoredObject>();
    co_return Err(std::move(object).error());
  }
  co_return std::optional<storage::StoredObject>(std::move(*object));
}

Task<PlatformResult<Json>> PlatformOps::storage_generate_download_url(std::string key, std::uint64_t seconds) const {
  logger()->debug("Storage generateDownloadUrl: {} (expires in {} seconds)", loggable(key), seconds);
  // A lifetime beyond what a duration holds is clamped (the backends refuse or cap it).
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  // The count in a duration is signed. Cast directly, 2^64 - 1 would become -1, a link that has
  // already expired.
  const std::chrono::seconds lifetime(static_cast<std::chrono::seconds::rep>(seconds > kMax ? kMax : seconds));
  auto link = co_await platform_->storage->generate_download_url(std::move(key), lifetime);
  if (!link) co_return Err(std::move(link).error());
  co_return storage::to_json(*link);
}

// Not-found is not translated here as it is in storage_get: if the backend reports a missing
// object as an error, the caller sees that error.
Task<PlatformResult<void>> PlatformOps::storage_delete(std::string key) const {
  logger()->debug("Storage delete: {}", loggable(key));
  co_return co_await platform_->storage->delete_object(std::move(key));
}

Task<PlatformResult<Json>> PlatformOps::storage_list(std::string prefix, std::size_t limit) const {
  auto log = logger();
  log->debug("Storage list: prefix={}, limit={}", loggable(prefix), limit);
  auto entries = co_await platform_->storage->list(std::move(prefix), limit);
  if (!entries) co_return Err(std::move(entries).error());
  // The key list is put together just for the log, so the loop over the entries is skipped when
  // debug lines are not written.
  if (log->should_log(spdlog::level::debug)) {
    std::string keys = "[";
    for (const auto& e : *entries) {
      // The opening bracket is one character, so a longer string means that a key is already there
      // and a separator is due.
      if (keys.size() > 1) keys += ", ";
      keys += common::debug_quote(e.key);
    }
    keys += "]";
    log->debug("Storage list returning {} files: {}", entries->size(), keys);
  }
  co_return storage::to_json(*entries);
}

Task<PlatformResult<std::optional<Json>>> PlatformOps::storage_get_metadata(std::string key) const {
  logger()->debug("Storage getMetadata: {}", loggable(key));
  auto metadata = co_await platform_->storage->get_metadata(std::move(key));
  if (!metadata) {
    // The same rule as in storage_get: a missing object is an empty optional and other failures
    // remain errors.
    if (storage::is_not_found(metadata.error())) co_return std::optional<Json>();
    co_return Err(std::move(metadata).error());
  }
  co_return std::optional<Json>(storage::to_json(*metadata));
}

}  // namespace platform::bridge
