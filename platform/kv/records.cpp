/*
 * Converts a listing request and a result page between their structs and JSON. Reading a request
 * is strict about types: the first recognised field with a wrong type ends the read with a message
 * built by the two helpers at the top. Reading a page is strict about its skeleton and the entry
 * names, but lenient about the optional fields, which keep their defaults when absent or of
 * another type. Failures come back as text in the result.
 */
#include "platform/kv/records.hpp"

#include <fmt/format.h>

namespace platform::kv {
namespace {

// Signed and unsigned integers share one word, so a message does not depend on how the library
// stored the number.
const char* type_name(const common::Json& j) {
  switch (j.type()) {
    case common::Json::value_t::null: return "null";
    case common::Json::value_t::boolean: return "boolean";
    case common::Json::value_t::number_integer:
    case common::Json::value_t::number_unsigned: return "integer";
    case common::Json::value_t::number_float: return "floating point";
    case common::Json::value_t::string: return "string";
    case common::Json::value_t::array: return "sequence";
    case common::Json::value_t::object: return "map";
    default: return "value";
  }
}

// Adds the offending value for strings and numbers, for example "integer `-3`"; other kinds give
// just the type word.
std::string describe(const common::Json& j) {
  if (j.is_string()) return fmt::format("string \"{}\"", j.get<std::string>());
  if (j.is_number_integer()) return fmt::format("integer `{}`", j.dump());
  if (j.is_number_float()) return fmt::format("floating point `{}`", j.dump());
  return type_name(j);
}

}  // namespace

common::Result<ListRequest, std::string> ListRequest::from_json(const common::Json& json) {
  if (!json.is_object()) {
    return common::Err(fmt::format("invalid type: {}, expected struct ListRequest", type_name(json)));
  }
  ListRequest out;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string& key = it.key();
    const common::Json& v = it.value();
    if (key != "cursor" && key != "limit" && key != "prefix") continue;
    if (v.is_null()) continue;
    if (key == "limit") {
      // The unsigned test comes first so that a value above the signed 64-bit maximum is never
      // read as signed. A signed 5 passes, while -1 and 5.0 are refused; 0 is accepted as it is.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return common::Err(fmt::format("invalid type: {}, expected u64 for `limit`", describe(v)));
      }
      out.limit = v.get<std::uint64_t>();
    } else {
      if (!v.is_string()) {
        return common::Err(fmt::format("invalid type: {}, expected a string for `{}`", describe(v), key));
      }
      (key == "cursor" ? out.cursor : out.prefix) = v.get<std::string>();
    }
  }
  return out;
}

common::Json ListResponse::to_json() const {
  common::Json items = common::Json::array();
  for (const KeyMetadata& k : result) {
    common::Json item = common::Json::object();
    item["name"] = k.name;
    // A key without expiration gets no member at all, not a null one.
    if (k.expiration) item["expiration"] = *k.expiration;
    items.push_back(std::move(item));
  }
  common::Json info = common::Json::object();
  if (result_info.cursor) info["cursor"] = *result_info.cursor;
  info["count"] = result_info.count;
  common::Json out = common::Json::object();
  out["result"] = std::move(items);
  out["success"] = success;
  out["result_info"] = std::move(info);
  return out;
}

common::Result<ListResponse, std::string> ListResponse::from_json(const common::Json& json) {
  // The const operator[] must not be called with a missing key, so contains has to come first in
  // these tests.
  if (!json.is_object() || !json.contains("result") || !json["result"].is_array() ||
      !json.contains("result_info") || !json["result_info"].is_object()) {
    return common::Err(std::string("expected an object with \"result\" and \"result_info\""));
  }
  ListResponse out;
  for (const common::Json& item : json["result"]) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
      return common::Err(std::string("every entry of \"result\" needs a text \"name\""));
    }
    KeyMetadata k{item["name"].get<std::string>(), std::nullopt};
    // An expiration that is not stored as an unsigned integer is ignored and the entry is kept
    // without one.
    if (item.contains("expiration") && item["expiration"].is_number_unsigned()) {
      k.expiration = item["expiration"].get<std::uint64_t>();
    }
    out.result.push_back(std::move(k));
  }
  // When "success" is missing or not a boolean, the struct's default of true stands. Likewise
  // "count" stays 0 and is not derived from the number of entries.
  if (json.contains("success") && json["success"].is_boolean()) out.success = json["success"].get<bool>();
  const common::Json& info = json["result_info"];
  if (info.contains("cursor") && info["cursor"].is_string()) out.result_info.cursor = info["cursor"].get<std::string>();
  if (info.contains("count") && info["count"].is_number_unsigned()) {
    out.result_info.count = info["count"].get<std::uint64_t>();
  }
  return out;
}

}  // namespace platform::kv
