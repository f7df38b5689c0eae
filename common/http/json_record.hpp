// JsonRecord: reads a typed record out of a parsed JSON body the way a route's body extractor
// must — an object by member names (other members ignored; repeated members were already refused
// by Request::read_json) or an array of exactly the record's members in declared order — and
// refuses what does not fit with Unprocessable (422) naming the member.
// Thread rule: a view over a Json value owned by the caller; used within one handler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace common::http {

class JsonRecord {
 public:
  // `name` names the record in messages ("struct KvListRequest"); `members` in declared order.
  // Unprocessable unless `body` is an object, or an array of exactly as many elements.
  static Result<JsonRecord, HttpError> open(const Json& body, std::string_view name,
                                            std::initializer_list<std::string_view> members);

  // The member's value, or nullptr when the object does not have it.
  const Json* get(std::string_view member) const;
  // The member's value; Unprocessable "missing field `m`" when absent.
  Result<const Json*, HttpError> required(std::string_view member) const;
  // Absent or null: nullopt; a string: its text; anything else Unprocessable.
  Result<std::optional<std::string>, HttpError> optional_string(std::string_view member) const;
  // Absent or null: nullopt; a non-negative integer (no fraction, no exponent form past 64 bits):
  // its value; anything else (negative, fractional, text) Unprocessable.
  Result<std::optional<std::uint64_t>, HttpError> optional_u64(std::string_view member) const;
  // Absent or null: nullptr; anything else the value.
  const Json* optional_value(std::string_view member) const;

 private:
  JsonRecord(const Json* body, std::vector<std::string_view> members)
      : body_(body), members_(std::move(members)) {}
  const Json* body_;
  std::vector<std::string_view> members_;
};

// The serde-style name of a JSON value's type in refusals ("string \"5\"", "floating point `1.5`",
// "integer `-1`", "map", "sequence", "boolean `true`", "null").
std::string json_type_description(const Json& value);

}  // namespace common::http
