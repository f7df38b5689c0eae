#include "common/http/json_record.hpp"

#include <algorithm>

namespace common::http {

std::string json_type_description(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + json_dump(value) + "`";
    case Json::value_t::number_float: return "floating point `" + json_dump(value) + "`";
    case Json::value_t::string: return "string " + json_dump(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<JsonRecord, HttpError> JsonRecord::open(const Json& body, std::string_view name,
                                               std::initializer_list<std::string_view> members) {
  if (body.is_array() && body.size() != members.size()) {
    return Err(HttpError::unprocessable("invalid length " + std::to_string(body.size()) + ", expected " +
                                        std::string(name) + " with " + std::to_string(members.size()) +
                                        " elements"));
  }
  if (!body.is_object() && !body.is_array()) {
    return Err(HttpError::unprocessable("invalid type: " + json_type_description(body) + ", expected " +
                                        std::string(name)));
  }
  return JsonRecord(&body, std::vector<std::string_view>(members));
}

const Json* JsonRecord::get(std::string_view member) const {
  if (body_->is_array()) {
    auto it = std::find(members_.begin(), members_.end(), member);
    if (it == members_.end()) return nullptr;
    return &(*body_)[static_cast<std::size_t>(it - members_.begin())];
  }
  auto it = body_->find(member);
  return it == body_->end() ? nullptr : &*it;
}

Result<const Json*, HttpError> JsonRecord::required(std::string_view member) const {
  const Json* v = get(member);
  if (v == nullptr) return Err(HttpError::unprocessable("missing field `" + std::string(member) + "`"));
  return v;
}

const Json* JsonRecord::optional_value(std::string_view member) const {
  const Json* v = get(member);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Result<std::optional<std::string>, HttpError> JsonRecord::optional_string(std::string_view member) const {
  const Json* v = optional_value(member);
  if (v == nullptr) return std::optional<std::string>{};
  if (!v->is_string()) {
    return Err(HttpError::unprocessable("invalid type: " + json_type_description(*v) + ", expected a string for `" +
                                        std::string(member) + "`"));
  }
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>, HttpError> JsonRecord::optional_u64(std::string_view member) const {
  const Json* v = optional_value(member);
  if (v == nullptr) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  const char* what = v->is_number_integer() ? "invalid value: " : "invalid type: ";
  return Err(HttpError::unprocessable(what + json_type_description(*v) + ", expected u64 for `" +
                                      std::string(member) + "`"));
}

}  // namespace common::http
