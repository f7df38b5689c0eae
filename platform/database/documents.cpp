/*
 * Prepares documents, filters and updates for a tenant-shared store and applies updates in memory,
 * without touching a database. On the way in, a document is stamped with its tenant, ids and
 * times, and a filter is tied to the tenant; on the way out the tenant member is removed again.
 * The stamping helpers take their JSON by value and return the changed copy, whereas apply_update
 * edits the document in place.
 */
#include "platform/database/documents.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "common/random.hpp"
#include "platform/unicode.hpp"

namespace platform::database {

using common::Json;
using error::PlatformError;

error::PlatformResult<void> validate_collection_name(std::string_view name) {
  if (name.empty()) return common::Err(PlatformError::invalid_key("collection name cannot be empty"));
  if (name.size() > 64) {
    return common::Err(PlatformError::invalid_key(fmt::format("collection name too long: {} chars", name.size())));
  }
  auto bad = [&] {
    return common::Err(PlatformError::invalid_key("invalid collection name format: " + std::string(name)));
  };
  if (!unicode::is_valid_utf8(name)) return bad();
  // The UTF-8 check above has to come first, since this loop decodes code points. The length limit
  // counts bytes, so a name of 33 two-byte letters (66 bytes) is too long.
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = unicode::next_code_point(name, pos);
    if (c != U'-' && c != U'_' && !unicode::is_alphanumeric(c)) return bad();
  }
  if (name.front() == '_') {
    return common::Err(PlatformError::invalid_key("reserved collection name: " + std::string(name)));
  }
  return {};
}

std::uint64_t result_budget_bytes(std::uint64_t memory_limit_mb) {
  // Clamping to 2^44 - 1 MB keeps the shift from overflowing. A limit of 128 MB is 134217728 bytes
  // and gives a budget of 67108864.
  constexpr std::uint64_t kMaxMb = std::numeric_limits<std::uint64_t>::max() >> 20;
  return (std::min(memory_limit_mb, kMaxMb) << 20) / 2;
}

PlatformError result_too_large(std::string_view tenant_id, std::uint64_t memory_limit_mb) {
  return PlatformError::quota_exceeded(
      std::string(tenant_id),
      fmt::format("documents read at once are limited to {} bytes, half of the {} MB memory limit",
                  result_budget_bytes(memory_limit_mb), memory_limit_mb));
}

Json add_tenant_filter(Json filter, std::string_view tenant_id) {
  // Assignment replaces a "_tenant_id" the caller put in the filter, so a filter cannot name
  // another tenant.
  if (filter.is_object()) filter["_tenant_id"] = std::string(tenant_id);
  return filter;
}

Json add_tenant_to_document(Json document, std::string_view tenant_id) {
  if (!document.is_object()) return document;
  document["_tenant_id"] = std::string(tenant_id);
  bool has_id = document.contains("_id");
  bool has_plain_id = document.contains("id");
  // "_id" and "id" mirror each other when one is missing. If both are given they stay as they are,
  // even when they differ.
  if (has_id && !has_plain_id) {
    document["id"] = document["_id"];
  } else if (!has_id && has_plain_id) {
    document["_id"] = document["id"];
  } else if (!has_id && !has_plain_id) {
    std::string id = new_document_id();
    document["_id"] = id;
    document["id"] = id;
  }
  if (!document.contains("_created_at")) document["_created_at"] = rfc3339_now();
  document["_updated_at"] = rfc3339_now();
  return document;
}

Json add_tenant_to_update(Json update) {
  if (update.is_object()) update["_updated_at"] = rfc3339_now();
  return update;
}

Json clean_document_for_tenant(Json document) {
  if (document.is_object()) common::json_swap_remove(document, "_tenant_id");
  return document;
}

std::size_t apply_update(Json& document, const Json& update) {
  if (!document.is_object() || !update.is_object() || update.empty()) return 0;
  bool operator_form = false;
  for (auto it = update.begin(); it != update.end(); ++it) {
    // One "$" key switches the whole update to operator form, and plain keys beside it are then
    // skipped rather than merged.
    if (!it.key().empty() && it.key()[0] == '$') operator_form = true;
  }
  common::JsonObjectEditor fields(document);
  if (!operator_form) {
    // The merge is shallow: a nested object replaces the old one whole, and a null is stored as
    // null instead of removing the key.
    for (auto it = update.begin(); it != update.end(); ++it) fields[it.key()] = it.value();
    return fields.steps();
  }
  for (auto it = update.begin(); it != update.end(); ++it) {
    const Json& arg = it.value();
    if (!arg.is_object()) continue;
    if (it.key() == "$set") {
      for (auto f = arg.begin(); f != arg.end(); ++f) fields[f.key()] = f.value();
    } else if (it.key() == "$unset") {
      for (auto f = arg.begin(); f != arg.end(); ++f) fields.remove(f.key());
    } else if (it.key() == "$inc") {
      for (auto f = arg.begin(); f != arg.end(); ++f) {
        Json* cur = fields.find(f.key());
        if (cur == nullptr || !cur->is_number() || !f.value().is_number()) continue;
        // The sum is a double, so 1 plus 2 is stored as 3.0. JSON has no infinity, so an overflow
        // becomes null, which later increments skip because it is not a number.
        double sum = cur->get<double>() + f.value().get<double>();
        *cur = std::isfinite(sum) ? Json(sum) : Json(nullptr);
      }
    }
  }
  return fields.steps();
}

std::string new_document_id() {
  static constexpr std::string_view kAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::uint8_t> bytes = common::random::bytes(21);
  std::string id(21, '_');
  // The alphabet has 64 characters, so the low six bits of a byte pick each one with equal chance;
  // 21 of them carry 126 random bits.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = kAlphabet[bytes[i] & 63];
  return id;
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1.5 s
  // gives -1 and -500000000, corrected here to -2 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The shortest exact form is chosen: 500000000 ns prints ".500", 1500000 ns prints ".001500",
    // and 1 ns prints ".000000001".
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace platform::database
