// Filter translation: a document filter in the familiar operator style ({"age": {"$gte": 18}})
// becomes a WHERE condition over json_extract(document, ?) plus its bound parameters. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "platform/error.hpp"

namespace platform::database::unified {

// One parsed condition on one field.
struct QueryOperator {
  enum class Kind { Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists, Size, Regex };
  Kind kind = Kind::Eq;
  common::Json value;              // Eq, Ne, Gt, Gte, Lt, Lte
  std::vector<common::Json> list;  // In, Nin
  bool exists = false;             // Exists
  std::int64_t size = 0;           // Size
  std::string pattern;             // Regex
  std::string options;             // Regex ("$options"; not applied)
};

// A bound value: text, integer or double (booleans bind as the integers 1 and 0).
using SqlParam = std::variant<std::string, std::int64_t, double>;

struct SqlTranslation {
  std::string where;  // empty: no condition
  std::vector<SqlParam> params;
};

// The (field, operator) pairs of one filter entry. A value that is not an object is an equality;
// an object without "$" keys is an equality with the whole object; an unknown "$" key, a "$" key
// beside plain keys, or an operand of the wrong type is refused with InvalidRequest.
error::PlatformResult<std::vector<std::pair<std::string, QueryOperator>>> parse_query_operator(
    std::string_view field, const common::Json& value);

// The whole filter ("$or", "$and", fields; "_tenant_id" ignored at every level). Every value
// and every JSON path is a bound parameter; nothing from the filter enters the SQL text.
error::PlatformResult<SqlTranslation> translate_query_to_sql(const common::Json& filter);

// Letters and numerals of any script and "_", then the first 32 characters.
std::string sanitize_identifier(std::string_view text);

// A LIKE pattern from the regex subset: ".*" becomes "%", then "." becomes "_".
std::string regex_to_like(std::string_view pattern);

}  // namespace platform::database::unified
