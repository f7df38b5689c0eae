// Document database records (find options, statistics, write counts) and the pure document
// helpers: collection-name rules, tenant stamping and cleaning, ids and timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/error.hpp"

namespace platform::database {

struct FindOptions {
  std::optional<std::int64_t> limit;  // negative: no limit
  std::optional<std::uint64_t> skip;
  std::optional<common::Json> sort;        // present: ordered by the id column
  std::optional<common::Json> projection;  // carried, not applied
  // Set by the host, never from the caller's options: the memory limit (MB) of the code the
  // result goes to. The result is read under a budget of half of it (result_budget_bytes).
  std::optional<std::uint64_t> reader_memory_limit_mb;
};

// The stored text a read may bring into memory for code whose memory limit is `memory_limit_mb`:
// half of the limit. The documents become values in that code's heap, which takes at least as
// many bytes as their text, so a larger result could not arrive without exhausting the heap; the
// other half leaves the code room for its own work. Past it a read fails with QuotaExceeded
// (result_too_large) before reading further.
std::uint64_t result_budget_bytes(std::uint64_t memory_limit_mb);
error::PlatformError result_too_large(std::string_view tenant_id, std::uint64_t memory_limit_mb);

struct CollectionStats {
  std::string name;
  std::int64_t document_count = 0;
  std::int64_t size_bytes = 0;  // document_count * 1024 (an estimate)
};

struct DatabaseStats {
  std::vector<CollectionStats> collections;
  std::int64_t total_documents = 0;
  std::int64_t total_size_bytes = 0;
};

struct UpdateResult {
  std::uint64_t matched_count = 0;   // 0 or 1
  std::uint64_t modified_count = 0;  // 1 when the stored document changed
};

// Collection names: non-empty, at most 64 bytes, Unicode letters/numerals, "-" and "_", not
// starting with "_" (InvalidKey with the exact complaint).
error::PlatformResult<void> validate_collection_name(std::string_view name);

// An object filter gets "_tenant_id" set; other values pass unchanged.
common::Json add_tenant_filter(common::Json filter, std::string_view tenant_id);
// "_tenant_id", "_id"/"id" (a new id when both are absent), "_created_at" when absent,
// "_updated_at" always; other values pass unchanged.
common::Json add_tenant_to_document(common::Json document, std::string_view tenant_id);
// An object update gets "_updated_at" set to now.
common::Json add_tenant_to_update(common::Json update);
// An object loses "_tenant_id" (the last key moves into its place).
common::Json clean_document_for_tenant(common::Json document);

// Applies an update to a stored document: operator form ("$set", "$unset", "$inc"; other keys
// ignored) when any top-level key begins with "$", else merge form (every key set). Only an
// object document and a non-empty object update change anything. Each key of the update is found
// by lookup, not by a scan of the document; gives the keys compared and members moved, which
// stays proportional to the sizes of the two.
std::size_t apply_update(common::Json& document, const common::Json& update);

// 21 characters from "_-0-9a-zA-Z", from the secure random source.
std::string new_document_id();
// Now as RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fractional digits as needed.
std::string rfc3339_now();

}  // namespace platform::database
