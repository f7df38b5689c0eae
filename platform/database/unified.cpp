/*
 * Turns JSON filters with $-operators into the text of a SQLite condition plus the values to bind.
 * translate walks the keys of a filter: groups recurse through translate_group, and fields go
 * through parse_query_operator, whose operators add_condition renders one by one. Text and
 * parameters grow together, and the parameters must stay in the order of the question marks, since
 * they are matched by position alone. Two separate helpers reduce names to identifier characters
 * and rewrite simple patterns for LIKE.
 */
#include "platform/database/unified.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace platform::database::unified {
namespace {

using common::Json;
using error::PlatformError;
using error::PlatformResult;
using Pairs = std::vector<std::pair<std::string, QueryOperator>>;

PlatformError invalid(std::string message) { return PlatformError::invalid_request(std::move(message)); }

std::string compact(const Json& j) { return common::json_dump(j); }

// Numbers and booleans as typed parameters; integers stay integers.
bool scalar_param(const Json& v, SqlParam& out) {
  if (v.is_boolean()) {
    // json_extract gives 1 and 0 for JSON true and false, so a boolean has to be bound as an
    // integer to compare equal.
    out = static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // SQLite integers are signed 64-bit, so a larger value is bound as a double and loses
    // precision: 9223372036854775809 becomes 9223372036854775808.0.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<double>(u);
    } else {
      out = static_cast<std::int64_t>(u);
    }
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    out = v.get<double>();
  } else {
    return false;
  }
  return true;
}

const char* comparison(QueryOperator::Kind k) {
  switch (k) {
    case QueryOperator::Kind::Gt: return ">";
    case QueryOperator::Kind::Gte: return ">=";
    case QueryOperator::Kind::Lt: return "<";
    case QueryOperator::Kind::Lte: return "<=";
    case QueryOperator::Kind::Ne: return "!=";
    default: return "=";
  }
}

void add_condition(const std::string& field, const QueryOperator& op, std::vector<std::string>& conds,
                   std::vector<SqlParam>& params) {
  constexpr std::string_view E = "json_extract(document, ?)";
  // The path belongs to the first question mark of each condition, so it goes in before any
  // operand. {"age": {"$gte": 18}} gives "json_extract(document, ?) >= ?" with "$.age" and 18; a
  // field "a.b" reaches key b inside a.
  params.emplace_back("$." + field);
  using K = QueryOperator::Kind;
  switch (op.kind) {
    case K::Eq:
    case K::Ne: {
      bool eq = op.kind == K::Eq;
      SqlParam p;
      // A comparison with NULL by = or != is never true in SQL, so null needs IS and binds no
      // operand.
      if (op.value.is_null()) {
        // Eq null: missing or null. Ne null: present and not null.
        conds.push_back(fmt::format("{} IS {}NULL", E, eq ? "" : "NOT "));
      } else if (scalar_param(op.value, p)) {
        conds.push_back(fmt::format("{} {} ?", E, comparison(op.kind)));
        params.push_back(std::move(p));
      } else if (op.value.is_string()) {
        conds.push_back(fmt::format("{} {} ?", E, comparison(op.kind)));
        params.emplace_back(op.value.get<std::string>());
      } else {
        // Arrays and objects compare as whole JSON values in SQLite's minified form.
        conds.push_back(fmt::format("{} {} json(?)", E, comparison(op.kind)));
        params.emplace_back(compact(op.value));
      }
      break;
    }
    case K::Gt:
    case K::Gte:
    case K::Lt:
    case K::Lte: {
      conds.push_back(fmt::format("{} {} ?", E, comparison(op.kind)));
      SqlParam p;
      if (op.value.is_number()) {
        // The result can be ignored because scalar_param accepts every number.
        scalar_param(op.value, p);
        params.push_back(std::move(p));
      } else if (op.value.is_string()) {
        params.emplace_back(op.value.get<std::string>());
      } else {
        params.emplace_back(compact(op.value));  // true, false, null, arrays, objects as text
      }
      break;
    }
    case K::In:
    case K::Nin: {
      std::string items;
      for (const Json& item : op.list) {
        if (!items.empty()) items += ", ";
        items += "?";
        SqlParam p;
        if (scalar_param(item, p)) {
          params.push_back(std::move(p));
        } else if (item.is_string()) {
          params.emplace_back(item.get<std::string>());
        } else {
          params.emplace_back(compact(item));
        }
      }
      // One question mark stands for each item, so [1, "a"] gives "IN (?, ?)". SQLite accepts an
      // empty list: IN () matches nothing and NOT IN () matches everything.
      conds.push_back(fmt::format("{} {}IN ({})", E, op.kind == K::Nin ? "NOT " : "", items));
      break;
    }
    case K::Exists:
      conds.push_back(fmt::format("{} IS {}NULL", E, op.exists ? "NOT " : ""));
      break;
    case K::Size:
      // Only arrays have a length: a string or object in the field is simply no match (CASE keeps
      // json_array_length from ever seeing a non-array).
      conds.push_back("CASE WHEN json_type(document, ?) = 'array' THEN json_array_length(document, ?) END = ?");
      // This condition has three question marks, so the path is bound a second time, for
      // json_array_length, before the size.
      params.emplace_back("$." + field);
      params.emplace_back(op.size);
      break;
    case K::Regex:
      conds.push_back(fmt::format("{} LIKE ?", E));
      params.emplace_back(regex_to_like(op.pattern));
      break;
  }
}

// Declared early because translate and translate_group call each other; the recursion goes as deep
// as the filter nests its groups.
PlatformResult<SqlTranslation> translate(const Json& filter);

// "$or" / "$and": each element translated on its own and wrapped in parentheses.
PlatformResult<std::string> translate_group(const std::string& key, const Json& value, std::vector<SqlParam>& params) {
  if (!value.is_array()) return common::Err(invalid(fmt::format("{} needs an array of filters", key)));
  // Joining no parts would leave "()" for $or and an empty string for $and, and neither is a valid
  // condition between other ANDs.
  if (value.empty()) return common::Err(invalid(fmt::format("{} needs at least one filter", key)));
  std::vector<std::string> parts;
  for (const Json& element : value) {
    if (!element.is_object()) return common::Err(invalid(fmt::format("{} elements must be objects", key)));
    auto sub = translate(element);
    if (!sub.ok()) return common::Err(std::move(sub).error());
    // An element with no condition matches every document.
    parts.push_back(sub->where.empty() ? std::string("(1)") : "(" + sub->where + ")");
    // Appended in the same order as the parts, so positions still match once the texts are joined.
    for (auto& p : sub->params) params.push_back(std::move(p));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += key == "$or" ? " OR " : " AND ";
    joined += parts[i];
  }
  // AND binds tighter than OR, and the caller joins this text with AND. Without the parentheses,
  // "x AND a OR b" would read as "(x AND a) OR b".
  if (key == "$or") return "(" + joined + ")";
  return joined;
}

PlatformResult<SqlTranslation> translate(const Json& filter) {
  SqlTranslation out;
  if (!filter.is_object() || filter.empty()) return out;
  std::vector<std::string> conds;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    // Adds no condition, since the tenant already decides which table is queried. A filter with
    // only this key yields an empty where.
    if (key == "_tenant_id") continue;
    if (key == "$or" || key == "$and") {
      auto group = translate_group(key, it.value(), out.params);
      if (!group.ok()) return common::Err(std::move(group).error());
      conds.push_back(std::move(group).value());
      continue;
    }
    // Operators such as $gt belong beneath a field name, so at this level only the two groups
    // above are accepted.
    if (!key.empty() && key[0] == '$') return common::Err(invalid("unknown operator: " + key));
    auto pairs = parse_query_operator(key, it.value());
    if (!pairs.ok()) return common::Err(std::move(pairs).error());
    // Several operators on one field become separate conditions joined by AND: {"$gte": 18, "$lt":
    // 65} keeps values from 18 up to but not including 65.
    for (const auto& [field, op] : *pairs) add_condition(field, op, conds, out.params);
  }
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out.where += " AND ";
    out.where += conds[i];
  }
  return out;
}

}  // namespace

PlatformResult<Pairs> parse_query_operator(std::string_view field, const Json& value) {
  Pairs out;
  std::string name(field);
  bool has_operator = false;
  bool has_plain = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      (!it.key().empty() && it.key()[0] == '$' ? has_operator : has_plain) = true;
    }
  }
  // A plain value, an empty object or an object without $-keys is taken whole as one operand, and
  // the kind keeps its default.
  if (!value.is_object() || !has_operator) {
    QueryOperator op;
    op.value = value;
    out.emplace_back(std::move(name), std::move(op));
    return out;
  }
  if (has_plain) {
    return common::Err(invalid(fmt::format("field {} mixes operators and plain keys", name)));
  }
  using K = QueryOperator::Kind;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    auto wrong = [&](const char* expected) {
      return common::Err(invalid(fmt::format("{} on field {} needs {}", key, name, expected)));
    };
    QueryOperator op;
    if (key == "$eq" || key == "$ne" || key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte") {
      op.kind = key == "$eq"    ? K::Eq
                : key == "$ne"  ? K::Ne
                : key == "$gt"  ? K::Gt
                : key == "$gte" ? K::Gte
                : key == "$lt"  ? K::Lt
                                : K::Lte;
      op.value = v;
    } else if (key == "$in" || key == "$nin") {
      if (!v.is_array()) return wrong("an array");
      op.kind = key == "$in" ? K::In : K::Nin;
      op.list.assign(v.begin(), v.end());
    } else if (key == "$exists") {
      if (!v.is_boolean()) return wrong("a boolean");
      op.kind = K::Exists;
      op.exists = v.get<bool>();
    } else if (key == "$size") {
      // The bound rejects unsigned values that would not fit the signed size. 3.0 is refused as a
      // float, while a negative integer passes and matches no array.
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
        return wrong("an integer");
      }
      op.kind = K::Size;
      op.size = v.get<std::int64_t>();
    } else if (key == "$regex") {
      if (!v.is_string()) return wrong("a string");
      op.kind = K::Regex;
      op.pattern = v.get<std::string>();
      // Looked up from the $regex branch, so the order of the two keys does not matter. The
      // contains test must come first, because operator[] on a const object requires the key to
      // exist.
      if (value.contains("$options")) {
        const Json& o = value["$options"];
        if (!o.is_string()) return common::Err(invalid(fmt::format("$options on field {} needs a string", name)));
        op.options = o.get<std::string>();
      }
    } else if (key == "$options") {
      if (!value.contains("$regex")) return common::Err(invalid(fmt::format("$options on field {} needs $regex", name)));
      continue;
    } else {
      return common::Err(invalid(fmt::format("unknown operator {} on field {}", key, name)));
    }
    // The name is copied, not moved, because later operators of the same field and their error
    // messages still need it.
    out.emplace_back(name, std::move(op));
  }
  return out;
}

PlatformResult<SqlTranslation> translate_query_to_sql(const Json& filter) { return translate(filter); }

// Keeps at most 32 letters, digits and underscores, counted as code points, so the result can be
// longer than 32 bytes. It may be empty, and different inputs can meet: "a-b" and "ab" both give
// "ab".
std::string sanitize_identifier(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < 32) {
    std::size_t start = pos;
    char32_t c;
    // Four bytes hold the longest UTF-8 character. The window may cut a later character short, so
    // only a fault at offset 0 means that the current one is broken.
    if (unicode::find_utf8_fault(text.substr(pos, 4)).value_or(unicode::Utf8Fault{4, 0}).valid_up_to == 0) {
      ++pos;  // an invalid byte is dropped
      continue;
    }
    c = unicode::next_code_point(text, pos);
    if (c == U'_' || unicode::is_alphanumeric(c)) {
      out.append(text.substr(start, pos - start));
      ++kept;
    }
  }
  return out;
}

std::string regex_to_like(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Tested before the single dot, or ".*" would become "_*". For example, "a.*b.c" turns into
    // "a%b_c", and a dot at the very end becomes "_".
    if (pattern[i] == '.' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      out.push_back('%');
      ++i;
    } else if (pattern[i] == '.') {
      out.push_back('_');
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace platform::database::unified
