/*
 * Decodes a key listing reply from JSON, checking a member's presence and type before reading it.
 * from_json goes through success, result and result_info in that order and passes each entry and
 * the info object to a helper that fills a record. A mismatch is returned as a text that begins
 * with the member's path, so the caller learns which value was refused.
 */
#include "cli/platform_client/kv_records.hpp"

#include <fmt/format.h>

#include <limits>

namespace brisendal::platform_client {
namespace {

using common::Json;
using Decoded = common::Result<void, std::string>;

std::string missing(const std::string& at) { return fmt::format("{}: missing", at); }
std::string wrong(const std::string& at, const char* expected) {
  return fmt::format("{}: expected {}", at, expected);
}

// The member `name` of `object`, or null when absent.
const Json* member(const Json& object, const char* name) {
  // Callers check is_object() first. The returned pointer refers into object and is valid only as
  // long as that stays alive and unchanged.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Decoded decode_key(const Json& entry, const std::string& at, KvKeyMetadata& out) {
  if (!entry.is_object()) return common::Err(wrong(at, "an object"));
  const Json* name = member(entry, "name");
  if (name == nullptr) return common::Err(missing(at + ".name"));
  if (!name->is_string()) return common::Err(wrong(at + ".name", "a string"));
  out.name = name->get<std::string>();

  if (const Json* expiration = member(entry, "expiration"); expiration && !expiration->is_null()) {
    // A fraction, or a whole number beyond the signed 64-bit range, is not an expiry time.
    if (expiration->is_number_unsigned() &&
        expiration->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return common::Err(wrong(at + ".expiration", "a 64-bit integer"));
    // Also true for unsigned numbers, so the range had to be checked first: 9223372036854775808
    // would pass here and turn negative in the conversion.
    if (!expiration->is_number_integer()) return common::Err(wrong(at + ".expiration", "a 64-bit integer"));
    out.expiration = expiration->get<std::int64_t>();
  }
  if (const Json* metadata = member(entry, "metadata"); metadata && !metadata->is_null()) {
    // Kept as raw JSON, whatever its type; null counts as absent.
    out.metadata = *metadata;
  }
  return {};
}

Decoded decode_info(const Json& info, KvResultInfo& out) {
  if (!info.is_object()) return common::Err(wrong("result_info", "an object"));
  const Json* count = member(info, "count");
  if (count == nullptr) return common::Err(missing("result_info.count"));
  // A negative count such as -1 or a fraction such as 2.5 is not held as unsigned and is refused,
  // while 0 passes.
  if (!count->is_number_unsigned()) return common::Err(wrong("result_info.count", "an unsigned integer"));
  out.count = count->get<std::uint64_t>();
  if (const Json* cursor = member(info, "cursor"); cursor && !cursor->is_null()) {
    if (!cursor->is_string()) return common::Err(wrong("result_info.cursor", "a string"));
    out.cursor = cursor->get<std::string>();
  }
  return {};
}

}  // namespace

common::Result<KvListResponse, std::string> KvListResponse::from_json(const Json& body) {
  if (!body.is_object()) return common::Err(wrong("reply", "an object"));
  KvListResponse out;

  const Json* success = member(body, "success");
  if (success == nullptr) return common::Err(missing("success"));
  if (!success->is_boolean()) return common::Err(wrong("success", "a boolean"));
  // A false value is stored, not treated as an error, and the other members are still required.
  out.success = success->get<bool>();

  const Json* result = member(body, "result");
  if (result == nullptr) return common::Err(missing("result"));
  if (!result->is_array()) return common::Err(wrong("result", "an array"));
  out.result.reserve(result->size());
  for (std::size_t i = 0; i < result->size(); ++i) {
    KvKeyMetadata entry;
    // The index goes into the path: a third entry without a name gives "result[2].name: missing".
    BRISENDAL_TRY_VOID(decode_key((*result)[i], fmt::format("result[{}]", i), entry));
    out.result.push_back(std::move(entry));
  }

  const Json* info = member(body, "result_info");
  if (info == nullptr) return common::Err(missing("result_info"));
  BRISENDAL_TRY_VOID(decode_info(*info, out.result_info));
  return out;
}

}  // namespace brisendal::platform_client
