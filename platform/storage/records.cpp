/*
 * Converts storage records to JSON and reads object metadata back from text. Writing composes
 * upward: a listing is built from its entries, each entry embeds its metadata, and the text forms
 * only dump the resulting value. Reading runs in stages: parse, check that the top level is an
 * object, check that required members exist, then check types while a local record is filled. The
 * first problem ends the read with a message, so a caller gets either a whole record or an error.
 */
#include "platform/storage/records.hpp"

#include <array>

namespace platform::storage {

namespace {

common::Json map_to_json(const std::map<std::string, std::string>& m) {
  common::Json out = common::Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Writes an absent value as an explicit null, so the member is still present; the reader below
// treats null and a missing member alike.
common::Json optional_to_json(const std::optional<std::string>& v) {
  return v ? common::Json(*v) : common::Json(nullptr);
}

// The JSON parser stores non-negative integers as unsigned, so a signed integer from parsed text
// is negative; unsigned ones reach the default case.
const char* type_name(const common::Json& v) {
  switch (v.type()) {
    case common::Json::value_t::null: return "null";
    case common::Json::value_t::boolean: return "a boolean";
    case common::Json::value_t::string: return "a string";
    case common::Json::value_t::array: return "an array";
    case common::Json::value_t::object: return "an object";
    case common::Json::value_t::number_float: return "a floating point number";
    case common::Json::value_t::number_integer: return "a negative integer";
    default: return "an integer";
  }
}

std::string invalid_type(std::string_view member, const common::Json& v, std::string_view expected) {
  return "invalid type for `" + std::string(member) + "`: " + type_name(v) + ", expected " +
         std::string(expected);
}

}  // namespace

common::Json to_json(const StorageMetadata& m) {
  common::Json out = common::Json::object();
  out["content_type"] = m.content_type;
  out["size"] = m.size;
  out["uploaded_at"] = m.uploaded_at;
  out["tags"] = map_to_json(m.tags);
  out["filename"] = optional_to_json(m.filename);
  out["etag"] = optional_to_json(m.etag);
  return out;
}

common::Json to_json(const StorageObjectInfo& info) {
  common::Json out = common::Json::object();
  out["key"] = info.key;
  out["metadata"] = to_json(info.metadata);
  out["last_modified"] = info.last_modified;
  return out;
}

common::Json to_json(const PresignedUrl& url) {
  common::Json out = common::Json::object();
  out["url"] = url.url;
  out["method"] = url.method;
  out["headers"] = map_to_json(url.headers);
  out["expires_in"] = url.expires_in;
  return out;
}

common::Json to_json(const std::vector<StorageObjectInfo>& list) {
  common::Json out = common::Json::array();
  for (const auto& info : list) out.push_back(to_json(info));
  return out;
}

std::string to_pretty_json(const StorageMetadata& m) {
  // The replace handler matters because the library's default handler throws on invalid UTF-8.
  return to_json(m).dump(2, ' ', false, common::Json::error_handler_t::replace);
}

std::string to_compact_json(const StorageMetadata& m) { return common::json_dump(to_json(m)); }

std::string to_compact_json(const std::vector<StorageObjectInfo>& list) {
  return common::json_dump(to_json(list));
}

common::Result<StorageMetadata, std::string> read_storage_metadata(std::string_view text) {
  auto parsed = common::parse_json(text, {.reject_duplicate_keys = true});
  if (!parsed) return common::Err(parsed.error().to_string());
  const common::Json& doc = *parsed;
  if (!doc.is_object()) return common::Err(invalid_type("StorageMetadata", doc, "an object"));

  static constexpr std::array<std::string_view, 4> kRequired = {"content_type", "size",
                                                                "uploaded_at", "tags"};
  // Presence is checked for all four before any type, so a document with a bad size and no
  // content_type reports the missing field. It also keeps the at() calls below from throwing.
  for (std::string_view name : kRequired) {
    if (!doc.contains(name)) return common::Err("missing field `" + std::string(name) + "`");
  }

  StorageMetadata m;
  const auto& ct = doc.at("content_type");
  if (!ct.is_string()) return common::Err(invalid_type("content_type", ct, "a string"));
  m.content_type = ct.get<std::string>();

  for (auto [name, out] : {std::pair<std::string_view, std::uint64_t*>{"size", &m.size},
                           {"uploaded_at", &m.uploaded_at}}) {
    const auto& v = doc.at(name);
    // The second test accepts a signed value that is not below zero. For -1 the error reads
    // "invalid type for `size`: a negative integer, expected an unsigned 64-bit integer"; 1.0 is
    // refused as floating point.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      return common::Err(invalid_type(name, v, "an unsigned 64-bit integer"));
    }
    *out = v.get<std::uint64_t>();
  }

  const auto& tags = doc.at("tags");
  if (!tags.is_object()) return common::Err(invalid_type("tags", tags, "a map"));
  for (const auto& [k, v] : tags.items()) {
    // The tag's name goes into the error path, so a numeric tag "color" is reported as
    // `tags.color`.
    if (!v.is_string()) return common::Err(invalid_type("tags." + k, v, "a string"));
    m.tags.emplace(k, v.get<std::string>());
  }

  for (auto [name, out] : {std::pair<std::string_view, std::optional<std::string>*>{"filename", &m.filename},
                           {"etag", &m.etag}}) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return common::Err(invalid_type(name, *it, "a string or null"));
    *out = it->get<std::string>();
  }
  return m;
}

}  // namespace platform::storage
