#include "site/storage_api.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "platform/storage/key.hpp"
#include "platform/storage/storage.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace server_integration::storage_api {

using common::Err;
using common::Json;
using common::async::Task;
namespace storage = platform::storage;
namespace tenant = platform::tenant;

namespace {

// The JSON values of a record's fields, in table order (null when absent or JSON null), from an
// object or an array of exactly the record's fields; pointers into `doc`, so a reader that owns
// the document may move large values out of it.
template <std::size_t N>
common::Result<std::array<Json*, N>, ReadError> record_fields(Json& doc, std::string_view record,
                                                              const std::array<std::string_view, N>& keys,
                                                              std::size_t required) {
  std::array<Json*, N> out{};
  if (doc.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = doc.find(keys[i]);
      if (it != doc.end() && !it->is_null()) out[i] = &*it;
      if (i < required && out[i] == nullptr) {
        return Err(ReadError{false, fmt::format("missing field `{}`", keys[i])});
      }
    }
    return out;
  }
  if (doc.is_array()) {
    if (doc.size() != N) {
      return Err(ReadError{false, fmt::format("invalid length {}, expected {} with {} elements", doc.size(), record, N)});
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!doc[i].is_null()) out[i] = &doc[i];
      if (i < required && out[i] == nullptr) {
        return Err(ReadError{false, fmt::format("missing field `{}`", keys[i])});
      }
    }
    return out;
  }
  return Err(ReadError{false, fmt::format("invalid type: {}, expected {}", doc.type_name(), record)});
}

ReadError wrong_kind(std::string_view key, std::string_view expected, const Json& got) {
  return ReadError{false, fmt::format("{}: invalid type: {}, expected {}", key, got.type_name(), expected)};
}

// The text of a string field, moved out of its document (a base64 body may be most of it).
common::Result<std::string, ReadError> string_field(std::string_view key, Json& v) {
  if (!v.is_string()) return Err(wrong_kind(key, "a string", v));
  return std::move(v.get_ref<std::string&>());
}

common::Result<Json, ReadError> parse_body(std::string_view text) {
  auto doc = common::parse_json(text, {.reject_duplicate_keys = true});
  if (!doc) {
    bool duplicate = doc.error().message.starts_with("duplicate field");
    return Err(ReadError{!duplicate, doc.error().to_string()});
  }
  return std::move(doc).value();
}

std::string_view media_type(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The storage of the development tenant's objects, and that tenant's limits.
struct Area {
  const storage::Storage& storage;
  tenant::TenantContext tenant = tenant::TenantContext::development();
};

common::Result<Area, ServerError> area_of(const Platform& platform) {
  if (!platform || !platform->storage) return Err(ServerError::internal("Storage is not configured"));
  return Area{*platform->storage};
}

ServerError storage_failure(std::string_view what, const platform::error::PlatformError& e,
                            std::string_view key) {
  if (storage::is_not_found(e)) return ServerError::static_file_not_found(std::string(key));
  return ServerError::internal(std::string(what) + e.to_string());
}

}  // namespace

GenerateUploadUrlResponse GenerateUploadUrlResponse::from(storage::PresignedUrl link) {
  return {std::move(link.url), std::move(link.method), std::move(link.headers), link.expires_in};
}

Json GenerateUploadUrlResponse::to_json() const {
  Json out = Json::object();
  out["url"] = url;
  out["method"] = method;
  Json h = Json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  out["headers"] = std::move(h);
  out["expires_in"] = expires_in;
  return out;
}

common::Result<UploadRequest, ReadError> read_upload_request(std::string_view json_text) {
  auto doc = parse_body(json_text);
  if (!doc) return Err(std::move(doc).error());
  static constexpr std::array<std::string_view, 4> k_keys = {"key", "data", "content_type", "metadata"};
  auto fields = record_fields(*doc, "struct UploadRequest", k_keys, 3);
  if (!fields) return Err(std::move(fields).error());
  UploadRequest r;
  std::string* texts[] = {&r.key, &r.data, &r.content_type};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = string_field(k_keys[i], *(*fields)[i]);
    if (!s) return Err(std::move(s).error());
    *texts[i] = std::move(s).value();
  }
  if (const Json* m = (*fields)[3]) {
    if (!m->is_object()) return Err(wrong_kind("metadata", "a map", *m));
    std::map<std::string, std::string> tags;
    for (const auto& [k, v] : m->items()) {
      if (!v.is_string()) return Err(wrong_kind("metadata." + k, "a string", v));
      tags[k] = v.get<std::string>();
    }
    r.metadata = std::move(tags);
  }
  return r;
}

common::Result<GenerateUploadUrlRequest, ReadError> read_generate_upload_url_request(std::string_view json_text) {
  auto doc = parse_body(json_text);
  if (!doc) return Err(std::move(doc).error());
  static constexpr std::array<std::string_view, 3> k_keys = {"key", "content_type", "size_limit"};
  auto fields = record_fields(*doc, "struct GenerateUploadUrlRequest", k_keys, 2);
  if (!fields) return Err(std::move(fields).error());
  GenerateUploadUrlRequest r;
  auto key = string_field("key", *(*fields)[0]);
  if (!key) return Err(std::move(key).error());
  auto type = string_field("content_type", *(*fields)[1]);
  if (!type) return Err(std::move(type).error());
  r.key = std::move(key).value();
  r.content_type = std::move(type).value();
  if (const Json* s = (*fields)[2]) {
    // Only a whole, non-negative number within 64 bits.
    if (!s->is_number_unsigned()) return Err(wrong_kind("size_limit", "u64", *s));
    r.size_limit = s->get<std::uint64_t>();
  }
  return r;
}

common::Result<ListQuery, std::string> read_list_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ListQuery q;
  for (const auto& [name, value] : pairs) {
    if (name == "prefix") {
      if (q.prefix) return Err(std::string("duplicate field `prefix`"));
      q.prefix = value;
    } else if (name == "limit") {
      if (q.limit) return Err(std::string("duplicate field `limit`"));
      std::uint64_t n = 0;
      const char* end = value.data() + value.size();
      auto [ptr, ec] = std::from_chars(value.data(), end, n);
      if (value.empty() || value.front() == '-' || value.front() == '+' || ec != std::errc() || ptr != end) {
        return Err(std::string("limit: invalid digit found in string"));
      }
      q.limit = n;
    }
  }
  return q;
}

std::optional<std::string> key_refusal(std::string_view key, bool is_prefix) {
  if (is_prefix && key.empty()) return std::nullopt;
  const char* fault = storage::key_fault(key);
  // A prefix may name no object yet ("docs/", "a"); only its escape routes count.
  if (fault != nullptr && is_prefix && std::string_view(fault) == "no name") fault = nullptr;
  if (fault == nullptr) return std::nullopt;
  return fmt::format("Invalid {} '{}': {}", is_prefix ? "prefix" : "key", key,
                     std::string_view(fault) == "parent component" ? "'..' segments are not allowed" : fault);
}

bool content_type_allowed(std::string_view content_type, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  std::string_view wanted = media_type(content_type);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return !wanted.empty() && iequals(media_type(a), wanted); });
}

Task<ServerResult<GenerateUploadUrlResponse>> generate_upload_url(Platform platform,
                                                                  GenerateUploadUrlRequest request) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  const auto& limits = area->tenant.limits;
  // 0 would read as "no limit" further down; the tenant's maximum always bounds a link.
  std::uint64_t size = request.size_limit.value_or(0);
  if (size == 0) size = limits.max_file_size;
  if (size > limits.max_file_size) {
    co_return Err(ServerError::invalid_config(fmt::format("Size limit exceeds maximum allowed: {}", limits.max_file_size)));
  }
  if (!content_type_allowed(request.content_type, limits.allowed_content_types)) {
    co_return Err(ServerError::invalid_config(fmt::format("Content type '{}' not allowed", request.content_type)));
  }
  if (auto refusal = key_refusal(request.key)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  auto link = co_await area->storage.generate_upload_url(std::move(request.key), std::move(request.content_type), size);
  if (!link) co_return Err(ServerError::internal("Failed to generate upload URL: " + link.error().to_string()));
  co_return GenerateUploadUrlResponse::from(std::move(link).value());
}

Task<ServerResult<void>> upload_file(Platform platform, UploadRequest request) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  const auto& limits = area->tenant.limits;
  auto data = common::base64::decode(request.data);
  if (!data) co_return Err(ServerError::invalid_config("Invalid base64 data: " + data.error()));
  // The text is no longer needed: release it before the store holds the decoded copy.
  std::string().swap(request.data);
  if (data->size() > limits.max_file_size) {
    co_return Err(ServerError::invalid_config(fmt::format("File size exceeds maximum allowed: {}", limits.max_file_size)));
  }
  if (!content_type_allowed(request.content_type, limits.allowed_content_types)) {
    co_return Err(ServerError::invalid_config(fmt::format("Content type '{}' not allowed", request.content_type)));
  }
  if (auto refusal = key_refusal(request.key)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  storage::StorageMetadata metadata;
  metadata.content_type = std::move(request.content_type);
  metadata.size = data->size();
  metadata.uploaded_at = tenant::current_timestamp();
  if (request.metadata) metadata.tags = std::move(*request.metadata);
  metadata.filename = request.key;
  auto stored = co_await area->storage.put(std::move(request.key), std::move(data).value(), std::move(metadata));
  if (!stored) co_return Err(ServerError::internal("Failed to upload file: " + stored.error().to_string()));
  co_return ServerResult<void>{};
}

Task<ServerResult<std::vector<storage::StorageObjectInfo>>> list_files(Platform platform, ListQuery query) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  std::string prefix = query.prefix.value_or("");
  if (auto refusal = key_refusal(prefix, true)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  std::uint64_t limit = query.limit.value_or(k_default_list_limit);
  auto listed = co_await area->storage.list(std::move(prefix), static_cast<std::size_t>(limit));
  if (!listed) co_return Err(ServerError::internal("Failed to list files: " + listed.error().to_string()));
  co_return std::move(listed).value();
}

Task<ServerResult<storage::StorageMetadata>> get_file_metadata(Platform platform, std::string key) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  if (auto refusal = key_refusal(key)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  auto meta = co_await area->storage.get_metadata(key);
  if (!meta) co_return Err(storage_failure("Failed to get metadata: ", meta.error(), key));
  co_return std::move(meta).value();
}

Task<ServerResult<void>> delete_file(Platform platform, std::string key) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  if (auto refusal = key_refusal(key)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  auto removed = co_await area->storage.delete_object(key);
  if (!removed) co_return Err(storage_failure("Failed to delete file: ", removed.error(), key));
  co_return ServerResult<void>{};
}

}  // namespace server_integration::storage_api
