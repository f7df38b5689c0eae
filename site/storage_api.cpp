#include "site/storage_api.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "platform/storage/key.hpp"
#include "platform/storage/storage.hpp"
#include "site/upload_body.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace site::storage_api {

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

constexpr common::JsonReadOptions k_record_reading{.reject_duplicate_keys = true};

ReadError refusal_of(const common::JsonError& e) {
  bool duplicate = e.message.starts_with("duplicate field");
  return ReadError{!duplicate, e.to_string()};
}

common::Result<Json, ReadError> parse_body(std::string_view text) {
  auto doc = common::parse_json(text, k_record_reading);
  if (!doc) return Err(refusal_of(doc.error()));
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

namespace {

// The upload record of a parsed body.
common::Result<UploadRequest, ReadError> upload_fields(Json& doc) {
  static constexpr std::array<std::string_view, 4> k_keys = {"key", "data", "content_type", "metadata"};
  auto fields = record_fields(doc, "struct UploadRequest", k_keys, 3);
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

// The base64 text of an upload: plain, or the content of a JSON string with escapes still in it.
struct DataText {
  std::string_view text;
  bool json_escaped = false;
};

// Text read from the data per step of decoding; its bytes come out three quarters as many.
constexpr std::size_t k_text_piece = 64 * 1024;

// Decoded size of the data, or the decoder's description of its first fault.
common::Result<std::uint64_t, std::string> decoded_size(DataText data) {
  common::base64::Decoder decoder;
  upload_body::DataRuns runs(data.text, data.json_escaped);
  for (;;) {
    auto run = runs.next(k_text_piece);
    if (!run) return Err(std::string("malformed escape"));
    if (run->empty()) break;
    if (!decoder.feed(*run, nullptr)) return Err(decoder.error());
  }
  if (!decoder.finish()) return Err(decoder.error());
  return decoder.decoded_size();
}

// The decoded bytes of the data, in pieces of about GatheredChunks' size; a fault (which the
// checks before the write rule out) ends the stream with an error item, so nothing is stored.
class DecodedChunks final : public storage::ChunkStream {
 public:
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  explicit DecodedChunks(DataText data) : runs_(data.text, data.json_escaped) {}

  Task<std::optional<storage::StorageResult<storage::Bytes>>> next() override {
    if (ended_) co_return std::nullopt;
    storage::Bytes piece;
    piece.reserve(kPieceBytes + k_text_piece);
    while (piece.size() < kPieceBytes) {
      auto run = runs_.next(k_text_piece);
      bool ok = run.has_value();
      if (ok && run->empty()) {
        ended_ = true;
        ok = decoder_.finish();
        if (ok) break;
      } else if (ok) {
        ok = decoder_.feed(*run, &piece);
      }
      if (!ok) {
        ended_ = true;
        std::string why = decoder_.error().empty() ? std::string("malformed escape") : decoder_.error();
        co_return storage::StorageResult<storage::Bytes>(
            Err(platform::error::PlatformError::storage("Invalid base64 data: " + why)));
      }
    }
    if (piece.empty()) co_return std::nullopt;
    co_return storage::StorageResult<storage::Bytes>(std::move(piece));
  }

 private:
  upload_body::DataRuns runs_;
  common::base64::Decoder decoder_;
  bool ended_ = false;
};

// Text as the JSON reader quotes what it last read: control characters as "<U+XXXX>".
std::string as_last_read(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      out += fmt::format("<U+{:04X}>", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The JSON reader quotes what it read since the last string or number began. When that was the
// data string, read as "", the quote is given back the string as sent: it is the data string when
// the text that followed it in the body is exactly the rest of the quote.
void restore_last_read(std::string& message, std::string_view text, const upload_body::StringToken& token) {
  static constexpr std::string_view kLastRead = "last read: '";
  const std::size_t at = message.find(kLastRead);
  if (at == std::string::npos) return;
  const std::size_t quoted = at + kLastRead.size();
  // The quote ends the message or comes before what the reader expected instead.
  std::size_t end = message.rfind("'; expected ");
  if (end == std::string::npos || end < quoted) end = message.ends_with('\'') ? message.size() - 1 : std::string::npos;
  if (end == std::string::npos || end < quoted) return;
  std::string_view read = std::string_view(message).substr(quoted, end - quoted);
  if (!read.starts_with("\"\"")) return;
  read.remove_prefix(2);
  std::string after;
  for (std::size_t i = token.end; i < text.size() && after.size() < read.size(); ++i) {
    after += as_last_read(text.substr(i, 1));
  }
  if (after != read) return;
  message.replace(quoted, 2, as_last_read(text.substr(token.begin, token.end - token.begin)));
}

}  // namespace

common::Result<UploadRequest, ReadError> read_upload_request(std::string_view json_text) {
  auto doc = parse_body(json_text);
  if (!doc) return Err(std::move(doc).error());
  return upload_fields(*doc);
}

common::Result<UploadRecord, ReadError> read_upload_record(std::string_view json_text) {
  auto token = upload_body::find_data_string(json_text);
  if (!token) {
    auto whole = read_upload_request(json_text);
    if (!whole) return Err(std::move(whole).error());
    return UploadRecord{std::move(whole).value(), std::nullopt};
  }
  // The record without its data: the data string read as "", every other byte as sent.
  const std::size_t elided = token->end - token->begin - 2;
  std::string rest;
  rest.reserve(json_text.size() - elided);
  rest.append(json_text.substr(0, token->begin)).append("\"\"").append(json_text.substr(token->end));
  auto doc = common::parse_json(rest, k_record_reading);
  if (!doc) {
    // Where the reader stopped in the body as sent: the data string holds no line break, so only a
    // stop on its line past it moves, by the length left out.
    common::JsonError e = std::move(doc).error();
    const std::string_view before = json_text.substr(0, token->begin);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    if (e.line == line && e.column >= token->begin - line_start + 2) e.column += elided;
    restore_last_read(e.message, json_text, *token);
    return Err(refusal_of(e));
  }
  auto fields = upload_fields(*doc);
  if (!fields) return Err(std::move(fields).error());
  return UploadRecord{std::move(fields).value(), token->content(json_text)};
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

namespace {

std::optional<std::string> refusal(std::string_view key, storage::KeyUse use, bool is_prefix) {
  if (is_prefix && key.empty()) return std::nullopt;
  const char* fault = storage::key_fault(key, use);
  // A prefix may name no object yet ("docs/", "a"); only its escape routes count.
  if (fault != nullptr && is_prefix && std::string_view(fault) == "no name") fault = nullptr;
  if (fault == nullptr) return std::nullopt;
  if (storage::is_length_fault(fault)) {
    return fmt::format("Invalid {} '{}...': {} bytes, {}", is_prefix ? "prefix" : "key", storage::lossy_utf8(key.substr(0, 64)),
                       key.size(), fault);
  }
  return fmt::format("Invalid {} '{}': {}", is_prefix ? "prefix" : "key", key,
                     std::string_view(fault) == "parent component" ? "'..' segments are not allowed" : fault);
}

}  // namespace

std::optional<std::string> key_refusal(std::string_view key, storage::KeyUse use) { return refusal(key, use, false); }

std::optional<std::string> prefix_refusal(std::string_view prefix) {
  return refusal(prefix, storage::KeyUse::Address, true);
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
  if (auto refusal = key_refusal(request.key, storage::KeyUse::Store)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  auto link = co_await area->storage.generate_upload_url(std::move(request.key), std::move(request.content_type), size);
  if (!link) co_return Err(ServerError::internal("Failed to generate upload URL: " + link.error().to_string()));
  co_return GenerateUploadUrlResponse::from(std::move(link).value());
}

namespace {

// The checks and the write of an upload; `data` is valid until it completes.
Task<ServerResult<void>> store_upload(Platform platform, UploadRequest request, DataText data) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  const auto& limits = area->tenant.limits;
  // The whole text is checked before anything is written: a fault anywhere in it stores nothing.
  auto size = decoded_size(data);
  if (!size) co_return Err(ServerError::invalid_config("Invalid base64 data: " + size.error()));
  if (*size > limits.max_file_size) {
    co_return Err(ServerError::invalid_config(fmt::format("File size exceeds maximum allowed: {}", limits.max_file_size)));
  }
  if (!content_type_allowed(request.content_type, limits.allowed_content_types)) {
    co_return Err(ServerError::invalid_config(fmt::format("Content type '{}' not allowed", request.content_type)));
  }
  if (auto refusal = key_refusal(request.key, storage::KeyUse::Store)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  storage::StorageMetadata metadata;
  metadata.content_type = std::move(request.content_type);
  metadata.size = *size;
  metadata.uploaded_at = tenant::current_timestamp();
  if (request.metadata) metadata.tags = std::move(*request.metadata);
  metadata.filename = request.key;
  auto stored = co_await area->storage.put_stream(std::move(request.key), std::make_unique<DecodedChunks>(data),
                                                  std::move(metadata));
  if (!stored) co_return Err(ServerError::internal("Failed to upload file: " + stored.error().to_string()));
  co_return ServerResult<void>{};
}

}  // namespace

Task<ServerResult<void>> upload_file(Platform platform, UploadRequest request) {
  // The text stays here, in this frame, while the write reads it.
  const std::string text = std::move(request.data);
  co_return co_await store_upload(std::move(platform), std::move(request), DataText{text, false});
}

Task<ServerResult<void>> upload_record(Platform platform, UploadRecord record) {
  if (!record.data_json) co_return co_await upload_file(std::move(platform), std::move(record.fields));
  co_return co_await store_upload(std::move(platform), std::move(record.fields), DataText{*record.data_json, true});
}

Task<ServerResult<std::vector<storage::StorageObjectInfo>>> list_files(Platform platform, ListQuery query) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  std::string prefix = query.prefix.value_or("");
  if (auto refusal = prefix_refusal(prefix)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  std::uint64_t limit = query.limit.value_or(k_default_list_limit);
  auto listed = co_await area->storage.list(std::move(prefix), static_cast<std::size_t>(limit));
  if (!listed) co_return Err(ServerError::internal("Failed to list files: " + listed.error().to_string()));
  co_return std::move(listed).value();
}

Task<ServerResult<storage::StorageMetadata>> get_file_metadata(Platform platform, std::string key) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  if (auto refusal = key_refusal(key, storage::KeyUse::Address)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  auto meta = co_await area->storage.get_metadata(key);
  if (!meta) co_return Err(storage_failure("Failed to get metadata: ", meta.error(), key));
  co_return std::move(meta).value();
}

Task<ServerResult<void>> delete_file(Platform platform, std::string key) {
  auto area = area_of(platform);
  if (!area) co_return Err(std::move(area).error());
  if (auto refusal = key_refusal(key, storage::KeyUse::Address)) co_return Err(ServerError::invalid_config(std::move(*refusal)));
  auto removed = co_await area->storage.delete_object(key);
  if (!removed) co_return Err(storage_failure("Failed to delete file: ", removed.error(), key));
  co_return ServerResult<void>{};
}

}  // namespace site::storage_api
