/*
 * Keeps values by tenant, namespace and key in one SQLite table reached through a connection pool.
 * new_with_settings() checks the settings, makes the directory, opens the pool and creates the
 * schema, and only then hands out a store. Reads and writes run their statement in a lambda passed
 * to the pool and return failures as results. Expiry is a condition in the queries: get and list
 * skip rows whose expires_at has been reached, judged by a time taken before waiting for a
 * connection.
 */
#include "platform/kv/local.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "common/async/blocking_pool.hpp"
#include "common/log.hpp"
#include "platform/tenant.hpp"
#include "platform/unicode.hpp"

namespace platform::kv::local {
namespace {

using error::PlatformError;
using error::PlatformResult;

constexpr std::string_view kLogTarget = "platform::kv::local";

// The primary key allows one row per tenant, namespace and key, which the replace in kPut relies
// on. A NULL expires_at means no expiry. An existing table is left as it is, so a column changed
// here does not reach databases already made.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv_store (\n"
    "    tenant_id TEXT NOT NULL,\n"
    "    namespace TEXT NOT NULL,\n"
    "    key TEXT NOT NULL,\n"
    "    value BLOB NOT NULL,\n"
    "    value_type TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL,\n"
    "    expires_at INTEGER NULL,\n"
    "    PRIMARY KEY (tenant_id, namespace, key)\n"
    ")";
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_kv_composite_primary ON kv_store(tenant_id, namespace, key);",
    "CREATE INDEX IF NOT EXISTS idx_kv_expires ON kv_store(expires_at) WHERE expires_at IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_kv_prefix_pagination ON kv_store(tenant_id, namespace, key COLLATE NOCASE);",
};

// The comparison is strict: an entry with expires_at 160 is still found at 159 and gone at 160.
constexpr std::string_view kGet =
    "SELECT value, value_type FROM kv_store WHERE tenant_id = ? AND namespace = ? AND key = ? "
    "AND (expires_at IS NULL OR expires_at > ?)";
// Replaces the whole row on a key conflict, so a put without a time-to-live also clears an earlier
// expiry.
constexpr std::string_view kPut =
    "INSERT OR REPLACE INTO kv_store (tenant_id, namespace, key, value, value_type, created_at, updated_at, "
    "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDelete = "DELETE FROM kv_store WHERE tenant_id = ? AND namespace = ? AND key = ?";

// Log text for a key: control characters escaped so a key cannot forge log lines.
std::string loggable(std::string_view s) { return unicode::escape_control(s); }

// The targets are signed 64-bit: a plain cast of 2^63 would turn negative, while this gives 2^63 -
// 1.
std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

}  // namespace

sql::PoolOptions pool_options_from(const config::PlatformSettings& settings) {
  sql::PoolOptions o;
  o.max_connections = settings.db_max_connections;
  o.min_connections = settings.db_min_connections;
  o.acquire_timeout = std::chrono::milliseconds(clamp_i64(settings.db_connection_timeout_ms));
  o.max_lifetime = std::chrono::milliseconds(clamp_i64(settings.db_max_lifetime_ms));
  o.idle_timeout = std::chrono::seconds(600);
  return o;
}

// Gives the first byte string after all those that begin with the prefix, or nullopt when there is
// none. "ab" gives "ac"; "a" followed by 0xFF gives "b", as 0xFF cannot be raised and is dropped;
// an empty prefix or one of only 0xFF bytes has no bound.
std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty()) return std::nullopt;
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return upper;
}

// Runs no SQL, so a store built directly needs init_schema() before use on a new database.
LocalKvStore::LocalKvStore(std::shared_ptr<sql::Pool> pool, std::uint64_t max_value_size, TimeSource now)
    : pool_(std::move(pool)), max_value_size_(max_value_size), now_(std::move(now)) {
  if (!now_) now_ = [] { return tenant::current_timestamp(); };
}

std::int64_t LocalKvStore::now_seconds() const { return clamp_i64(now_()); }

common::async::Task<PlatformResult<std::shared_ptr<LocalKvStore>>> LocalKvStore::new_with_settings(
    std::string path, config::PlatformSettings settings, TimeSource now) {
  auto log = common::log::get(kLogTarget);
  log->info("Initializing LocalKvStore at: {} with custom settings", path);
  auto valid = settings.validate();
  if (!valid.ok()) co_return common::Err(std::move(valid).error());

  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    log->info("Creating parent directory: {}", parent.string());
    std::error_code ec;
    // The captured references stay valid because the coroutine waits here, and the error_code
    // overload reports a failed creation through ec instead of throwing.
    co_await common::async::spawn_blocking([&] { std::filesystem::create_directories(parent, ec); });
    if (ec) co_return common::Err(PlatformError::from_error_code(ec));
  }
  // Mode rwc creates a missing file but not its directory, hence the step above.
  std::string url = "sqlite:" + path + "?mode=rwc";
  sql::PoolOptions options = pool_options_from(settings);
  auto pool = co_await sql::Pool::connect(std::move(url), std::move(options));
  if (!pool.ok()) co_return common::Err(std::move(pool).error());
  auto store = std::make_shared<LocalKvStore>(std::move(pool).value(), settings.kv_max_value_size, std::move(now));
  auto schema = co_await store->init_schema();
  if (!schema.ok()) co_return common::Err(std::move(schema).error());
  co_return store;
}

common::async::Task<PlatformResult<void>> LocalKvStore::init_schema() {
  auto log = common::log::get(kLogTarget);
  log->debug("Initializing KV store schema");
  auto r = co_await pool_->run([](sql::Connection& c) -> PlatformResult<void> {
    // The table comes first, as an index cannot be made on a missing one.
    BRISENDAL_TRY_VOID(c.exec(kCreateTable));
    for (const char* index : kIndexes) BRISENDAL_TRY_VOID(c.exec(index));
    return {};
  });
  if (!r.ok()) co_return r;
  log->info("KV store schema initialized");
  co_return r;
}

// An empty optional means a missing or an expired key; the caller cannot tell them apart.
common::async::Task<PlatformResult<std::optional<Value>>> LocalKvStore::get(std::string tenant_id, std::string ns,
                                                                            std::string key) {
  std::int64_t now = now_seconds();
  co_return co_await pool_->run([&](sql::Connection& c) -> PlatformResult<std::optional<Value>> {
    auto stmt = c.prepare(kGet);
    if (!stmt.ok()) return common::Err(std::move(stmt).error());
    stmt->bind_text(1, tenant_id).bind_text(2, ns).bind_text(3, key).bind_int64(4, now);
    auto row = stmt->step();
    if (!row.ok()) return common::Err(std::move(row).error());
    if (!*row) return std::optional<Value>();
    auto vt = stmt->column_type(0);
    // SQLite columns can hold other types than declared, so both are checked before they are read.
    // put writes blobs, yet a text value is accepted too.
    if ((vt != sql::ColumnType::Blob && vt != sql::ColumnType::Text) ||
        stmt->column_type(1) != sql::ColumnType::Text) {
      return common::Err(sql::sql_error(20, "mismatched types in column value or value_type"));
    }
    // Decoded while the row is current, since SQLite column memory ends with the next step or the
    // statement.
    auto value = deserialize_value(stmt->column_blob(0), stmt->column_text(1));
    if (!value.ok()) return common::Err(std::move(value).error());
    return std::optional<Value>(std::move(value).value());
  });
}

common::async::Task<PlatformResult<void>> LocalKvStore::put(std::string tenant_id, std::string ns, std::string key,
                                                            Value value, std::optional<std::uint64_t> ttl_seconds) {
  std::int64_t now = now_seconds();
  auto stored = serialize_value(value);
  if (!stored.ok()) co_return common::Err(std::move(stored).error());
  std::optional<std::int64_t> expires;
  // Without a time-to-live, expires stays empty and is bound as NULL. A time-to-live of 0 gives
  // expires_at equal to now, which the strict comparison in the reads hides at once.
  if (ttl_seconds) {
    // Saturates instead of overflowing: an enormous time-to-live never expires in practice.
    std::uint64_t sum = static_cast<std::uint64_t>(now) + std::min<std::uint64_t>(*ttl_seconds, 1ULL << 63);
    // now is at most 2^63 - 1 and the addend at most 2^63, so the sum cannot wrap before the
    // clamp. At now 1000 with 60 seconds, the entry expires at 1060.
    expires = clamp_i64(sum);
  }
  auto r = co_await pool_->run([&](sql::Connection& c) -> PlatformResult<void> {
    auto stmt = c.prepare(kPut);
    if (!stmt.ok()) return common::Err(std::move(stmt).error());
    stmt->bind_text(1, tenant_id)
        .bind_text(2, ns)
        .bind_text(3, key)
        .bind_blob(4, stored->bytes)
        .bind_text(5, stored->type_tag)
        .bind_int64(6, now)
        .bind_int64(7, now);
    if (expires) {
      stmt->bind_int64(8, *expires);
    } else {
      stmt->bind_null(8);
    }
    auto done = stmt->execute();
    if (!done.ok()) return common::Err(std::move(done).error());
    return {};
  });
  if (!r.ok()) co_return r;
  auto log = common::log::get(kLogTarget);
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Stored KV: {}/{}/{}", loggable(tenant_id), loggable(ns), loggable(key));
  }
  co_return r;
}

// Deleting a key that is not there succeeds; the number of rows removed shows only in the debug
// log. Expired rows go too, as kDelete has no time condition.
common::async::Task<PlatformResult<void>> LocalKvStore::delete_key(std::string tenant_id, std::string ns,
                                                                   std::string key) {
  auto r = co_await pool_->run([&](sql::Connection& c) -> PlatformResult<std::int64_t> {
    auto stmt = c.prepare(kDelete);
    if (!stmt.ok()) return common::Err(std::move(stmt).error());
    stmt->bind_text(1, tenant_id).bind_text(2, ns).bind_text(3, key);
    return stmt->execute();
  });
  if (!r.ok()) co_return common::Err(std::move(r).error());
  auto log = common::log::get(kLogTarget);
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Deleted KV: {}/{}/{} (affected: {})", loggable(tenant_id), loggable(ns), loggable(key), *r);
  }
  co_return PlatformResult<void>();
}

// Pages by key position, not by offset. With keys a, b, c and limit 2, the query asks for 3 rows
// and returns a and b with a cursor for b; the next call starts after b and returns c without a
// cursor.
common::async::Task<PlatformResult<ListResponse>> LocalKvStore::list_paginated(std::string tenant_id, std::string ns,
                                                                               ListRequest request) {
  // A limit of 0 gives an empty page without a cursor, even when keys exist.
  const std::uint64_t limit = request.limit ? std::min<std::uint64_t>(*request.limit, 1000) : 100;
  const std::string prefix = request.prefix.value_or("");
  std::int64_t now = now_seconds();
  std::optional<std::string> after;
  if (request.cursor) {
    // The prefix takes no part in the cursor, so the caller must send the same one with each page.
    auto key = validate_and_decode_cursor(*request.cursor, tenant_id, ns);
    if (!key.ok()) co_return common::Err(std::move(key).error());
    after = std::move(key).value();
  }
  // Keys that begin with the prefix are exactly those in [prefix, upper) in byte order, whatever
  // character follows the prefix (characters above U+FFFF included).
  std::optional<std::string> upper;
  if (!prefix.empty()) upper = prefix_upper_bound(prefix);

  // The optional conditions must stay in the order of the binds below, because the placeholders
  // are numbered by position.
  std::string sql = "SELECT key, expires_at FROM kv_store WHERE tenant_id = ? AND namespace = ?";
  if (after) sql += " AND key > ?";
  if (!prefix.empty()) sql += " AND key >= ?";
  if (upper) sql += " AND key < ?";
  sql += " AND (expires_at IS NULL OR expires_at > ?) ORDER BY key LIMIT ?";

  auto rows = co_await pool_->run([&](sql::Connection& c) -> PlatformResult<ListResponse> {
    auto stmt = c.prepare(sql);
    if (!stmt.ok()) return common::Err(std::move(stmt).error());
    int i = 1;
    stmt->bind_text(i++, tenant_id);
    stmt->bind_text(i++, ns);
    if (after) stmt->bind_text(i++, *after);
    if (!prefix.empty()) stmt->bind_text(i++, prefix);
    if (upper) stmt->bind_text(i++, *upper);
    stmt->bind_int64(i++, now);
    // The one row beyond the page shows whether more follow; limit is at most 1000, so the cast
    // cannot overflow.
    stmt->bind_int64(i++, static_cast<std::int64_t>(limit + 1));
    ListResponse page;
    bool more = false;
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return common::Err(std::move(row).error());
      if (!*row) break;
      if (page.result.size() >= limit) {
        more = true;
        break;
      }
      auto et = stmt->column_type(1);
      if (stmt->column_type(0) != sql::ColumnType::Text ||
          (et != sql::ColumnType::Integer && et != sql::ColumnType::Null)) {
        return common::Err(sql::sql_error(20, "mismatched types in column key or expires_at"));
      }
      KeyMetadata k{std::string(stmt->column_text(0)), std::nullopt};
      if (et == sql::ColumnType::Integer) {
        std::int64_t e = stmt->column_int64(1);
        k.expiration = e < 0 ? 0 : static_cast<std::uint64_t>(e);
      }
      page.result.push_back(std::move(k));
    }
    // The cursor names the last key returned, not the extra row: the next query asks for keys
    // strictly after it, so naming the extra row would skip it.
    if (more && !page.result.empty()) page.result_info.cursor = create_cursor(tenant_id, ns, page.result.back().name);
    page.result_info.count = page.result.size();
    page.success = true;
    return page;
  });
  co_return rows;
}

}  // namespace platform::kv::local
