/*
 * Keeps tenants' documents as JSON text in SQLite, with one table per pair of tenant and
 * collection and a meta table recording which pairs exist. A document operation checks the
 * collection name, translates its filter to SQL, then borrows a pooled connection and asks
 * resolve_table for the table name. Resolved names are shared between calls in a map behind a
 * mutex, and a newly created one enters it only after its transaction commits. Reads treat an
 * unknown collection as empty, while inserts create it. Updates of one collection queue up and
 * write back only if the row is unchanged. Instances come from new_with_settings, which creates
 * the meta table before handing the database out.
 */
#include "platform/database/local.hpp"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "platform/database/unified.hpp"
#include "platform/kv/local.hpp"
#include "platform/unicode.hpp"

namespace platform::database::local {
namespace {

using common::Json;
using error::PlatformError;
using error::PlatformResult;
using sql::Connection;

constexpr std::string_view kLogTarget = "platform::database::local";

// The primary key makes recording a pair twice harmless. The table keeps its implicit rowid, which
// resolve_table uses as the order in which pairs were recorded.
constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS _collections_meta (\n"
    "    tenant_id TEXT NOT NULL,\n"
    "    collection_name TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    document_count INTEGER DEFAULT 0,\n"
    "    PRIMARY KEY (tenant_id, collection_name)\n"
    ")";

// A double-quoted identifier ("" inside doubled).
std::string quote(std::string_view name) {
  // Identifiers cannot be bound as parameters, so table names go into the SQL text and need this
  // quoting: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string cache_key(const std::string& tenant_id, const std::string& collection) {
  // The NUL keeps pairs apart that would otherwise run together, such as "ab" with "c" and "a"
  // with "bc". A valid collection name holds no NUL, so the last one in the key is the separator.
  std::string k = tenant_id;
  k.push_back('\0');
  k += collection;
  return k;
}

std::string loggable(std::string_view s) { return unicode::escape_control(s); }

// Table names as SQLite compares them: ASCII letters without case.
bool same_table_name(std::string_view a, std::string_view b) {
  // resolve_table relies on this to notice that two names differing only in ASCII case would open
  // the same table.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Works on a connection the caller already holds, so resolve_table can count inside its caller's
// write transaction and count_collections can use the same query on its own.
PlatformResult<std::uint64_t> count_tenant_collections(Connection& c, const std::string& tenant_id) {
  auto st = c.prepare("SELECT COUNT(*) FROM _collections_meta WHERE tenant_id = ?");
  if (!st.ok()) return common::Err(std::move(st).error());
  st->bind_text(1, tenant_id);
  auto row = st->step();
  if (!row.ok()) return common::Err(std::move(row).error());
  return static_cast<std::uint64_t>(*row ? st->column_int64(0) : 0);
}

void bind_params(sql::Statement& st, int first, const std::vector<unified::SqlParam>& params) {
  // Parameters are numbered from 1 and the tenant id takes the first place, so callers pass 2
  // here. The order must match the placeholders in the translated clause.
  int i = first;
  for (const auto& p : params) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      st.bind_text(i++, *s);
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      st.bind_int64(i++, *n);
    } else {
      st.bind_double(i++, std::get<double>(p));
    }
  }
}

std::string where_clause(const unified::SqlTranslation& t) {
  // The parentheses keep the tenant condition in force. AND binds tighter than OR, so without them
  // a filter "a OR b" would read as (tenant AND a) OR b and match rows of other tenants.
  return t.where.empty() ? "WHERE tenant_id = ?" : "WHERE tenant_id = ? AND (" + t.where + ")";
}

PlatformResult<Json> read_document(const sql::Statement& st, int col) {
  auto parsed = common::parse_json(st.column_text(col));
  if (!parsed.ok()) return common::Err(PlatformError::from_json_error(parsed.error()));
  return std::move(parsed).value();
}

PlatformResult<unified::SqlTranslation> translate_for(const Json& filter, const std::string& tenant_id) {
  // The tenant is enforced twice: through the document's "_tenant_id" member here and through the
  // tenant_id column in where_clause.
  return unified::translate_query_to_sql(add_tenant_filter(filter, tenant_id));
}

std::string serialize(const Json& doc) { return common::json_dump(doc); }

// An update reads its document again when the row changed between its read and its write (only
// writers outside this store's update lines can cause that: another process on the file). Its
// last try holds the write lock from the read to the write, so it cannot lose again.
constexpr int kUpdateAttempts = 4;

// The first matching row's document as stored: its text for parsing and, for the guard of the
// write, the value as SQLite holds it (a document that is a bare number is stored as a number).
struct StoredDocument {
  // The column is declared JSON, which SQLite gives numeric affinity, so the text 42 is stored as
  // the integer 42. Keeping the type and the number lets the later comparison use the value
  // exactly as it is held.
  std::int64_t rowid = 0;
  sql::ColumnType type = sql::ColumnType::Text;
  std::string text;
  std::int64_t integer = 0;
  double real = 0;
};

PlatformResult<std::optional<StoredDocument>> read_first_match(Connection& c, const std::string& table,
                                                               const unified::SqlTranslation& tr,
                                                               const std::string& tenant_id) {
  // The table name must arrive already quoted. There is no ORDER BY, so when several rows match,
  // SQLite decides which one is first.
  auto st = c.prepare("SELECT rowid, document FROM " + table + " " + where_clause(tr) + " LIMIT 1");
  if (!st.ok()) return common::Err(std::move(st).error());
  st->bind_text(1, tenant_id);
  bind_params(*st, 2, tr.params);
  auto row = st->step();
  if (!row.ok()) return common::Err(std::move(row).error());
  if (!*row) return std::optional<StoredDocument>();
  StoredDocument stored;
  stored.rowid = st->column_int64(0);
  // The type and number are read before the text, because SQLite leaves a column's type undefined
  // once its value has been converted.
  stored.type = st->column_type(1);
  if (stored.type == sql::ColumnType::Integer) stored.integer = st->column_int64(1);
  if (stored.type == sql::ColumnType::Float) stored.real = st->column_double(1);
  // The text is copied because it must outlive the statement, which ends with this function.
  stored.text = std::string(stored.type == sql::ColumnType::Blob ? st->column_blob(1) : st->column_text(1));
  return std::optional<StoredDocument>(std::move(stored));
}

// Writes `text` over the row when it still holds `stored`: one short statement, the only time the
// update holds the database's write lock. False when the row changed or went meanwhile.
PlatformResult<bool> write_if_unchanged(Connection& c, const std::string& table, const StoredDocument& stored,
                                        const std::string& text) {
  // Like read_first_match, this expects a quoted table name. The comparison is by value, so a row
  // that was changed and then changed back counts as unchanged, which loses nothing.
  auto st = c.prepare("UPDATE " + table +
                      " SET document = ?, updated_at = unixepoch('now') WHERE rowid = ? AND document = ?");
  if (!st.ok()) return common::Err(std::move(st).error());
  st->bind_text(1, text).bind_int64(2, stored.rowid);
  // The guard must be bound in the stored type: SQLite never finds a blob equal to a text, so a
  // blob document bound as text would look changed on each attempt.
  switch (stored.type) {
    case sql::ColumnType::Integer: st->bind_int64(3, stored.integer); break;
    case sql::ColumnType::Float: st->bind_double(3, stored.real); break;
    case sql::ColumnType::Blob: st->bind_blob(3, stored.text); break;
    default: st->bind_text(3, stored.text); break;
  }
  auto done = st->execute();
  if (!done.ok()) return common::Err(std::move(done).error());
  // The row id picks at most one row, so the count is 1 when the write happened and 0 when the row
  // is gone or holds another value.
  return *done == 1;
}

}  // namespace

std::string base_table_name(std::string_view tenant_id, std::string_view collection) {
  // This name is not unique: the sanitised parts a_b and c, and a and b_c, both give
  // collection_a_b_c. resolve_table settles such clashes.
  return "collection_" + unified::sanitize_identifier(tenant_id) + "_" + unified::sanitize_identifier(collection);
}

std::string distinct_table_name(std::string_view tenant_id, std::string_view collection) {
  // Hashes the unsanitised pair, again split by a NUL, so a pair gets the same name in each
  // process without the name being stored.
  std::string pair(tenant_id);
  pair.push_back('\0');
  pair.append(collection);
  return "collection_" + common::digest::sha256_hex(pair) + "_dup";
}

common::async::Task<PlatformResult<std::shared_ptr<LocalDatabase>>> LocalDatabase::new_with_settings(
    std::string path, config::PlatformSettings settings) {
  auto log = common::log::get(kLogTarget);
  log->info("Initializing LocalDatabase at: {} with custom settings", path);
  // Bad settings are refused before a directory or database file is created.
  auto valid = settings.validate();
  if (!valid.ok()) co_return common::Err(std::move(valid).error());
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Directory creation may block on the disk, so it runs off the async thread. The lambda's
    // references stay valid because this coroutine is suspended, with its locals alive, until the
    // work ends. A directory that already exists is no error.
    co_await common::async::spawn_blocking([&] { std::filesystem::create_directories(parent, ec); });
    if (ec) co_return common::Err(PlatformError::from_error_code(ec));
  }
  // Mode rwc opens the file for reading and writing and creates it if missing, but not its parent
  // directory, hence the step above.
  std::string url = "sqlite:" + path + "?mode=rwc";
  sql::PoolOptions options = kv::local::pool_options_from(settings);
  auto pool = co_await sql::Pool::connect(std::move(url), std::move(options));
  if (!pool.ok()) co_return common::Err(std::move(pool).error());
  auto db = std::make_shared<LocalDatabase>(std::move(pool).value());
  log->debug("Initializing database schema");
  // Must succeed before the database is returned, since table lookups that miss the cache query
  // the meta table.
  auto schema = co_await db->init_schema();
  if (!schema.ok()) co_return common::Err(std::move(schema).error());
  log->info("Database schema initialized");
  co_return db;
}

common::async::Task<PlatformResult<void>> LocalDatabase::init_schema() {
  // Can be repeated on an existing file, because the statement creates the table only if it is
  // missing.
  co_return co_await pool_->run([](Connection& c) { return c.exec(kCreateMeta); });
}

std::optional<std::string> LocalDatabase::cached_table(const std::string& tenant_id,
                                                       const std::string& collection) const {
  std::lock_guard lock(tables_mu_);
  auto it = tables_.find(cache_key(tenant_id, collection));
  if (it == tables_.end()) return std::nullopt;
  // Returns a copy, so the name stays usable after the lock is released and no SQL runs under the
  // mutex.
  return it->second;
}

void LocalDatabase::remember_table(const std::string& tenant_id, const std::string& collection,
                                   const std::string& table) {
  std::lock_guard lock(tables_mu_);
  // If two calls resolved the same pair at once, emplace keeps the first entry; both found the
  // same name. Call this only for a committed table: a cached name skips creation, so one that was
  // rolled back would make later statements fail.
  tables_.emplace(cache_key(tenant_id, collection), table);
}

// Finds the table of a pair in three steps: the cache, the meta row, then a scan for name clashes.
// With create it records the pair and creates the table, and the caller must hold a write
// transaction; it then gives a table or an error, never an empty optional. Without create, an
// empty optional means the collection does not exist.
PlatformResult<std::optional<LocalDatabase::Resolved>> LocalDatabase::resolve_table(
    Connection& c, const std::string& tenant_id, const std::string& collection, bool create,
    std::optional<std::uint64_t> max_collections) {
  if (auto t = cached_table(tenant_id, collection)) return std::optional<Resolved>(Resolved{*t, false});
  if (create && max_collections) {
    // Runs inside the caller's write transaction, so the count cannot change before the meta row
    // below is written.
    auto st = c.prepare("SELECT 1 FROM _collections_meta WHERE tenant_id = ? AND collection_name = ?");
    if (!st.ok()) return common::Err(std::move(st).error());
    st->bind_text(1, tenant_id).bind_text(2, collection);
    auto row = st->step();
    if (!row.ok()) return common::Err(std::move(row).error());
    // The limit applies to new collections only; a recorded one stays usable at or over it. With a
    // limit of 3, a new collection passes at a count of 2 and is refused at 3.
    if (!*row) {
      auto count = count_tenant_collections(c, tenant_id);
      if (!count.ok()) return common::Err(std::move(count).error());
      if (*count >= *max_collections) {
        return common::Err(PlatformError::resource_limit_exceeded("collections", *max_collections, *count));
      }
    }
  }
  // The row is written before the scan below so that the pair finds itself there. OR IGNORE leaves
  // an existing row and its rowid alone, which matters because rowid order decides who owns a base
  // name.
  if (create) {
    auto st = c.prepare(
        "INSERT OR IGNORE INTO _collections_meta (tenant_id, collection_name, created_at) "
        "VALUES (?, ?, unixepoch('now'))");
    if (!st.ok()) return common::Err(std::move(st).error());
    st->bind_text(1, tenant_id).bind_text(2, collection);
    if (auto r = st->execute(); !r.ok()) return common::Err(std::move(r).error());
  } else {
    auto st = c.prepare("SELECT 1 FROM _collections_meta WHERE tenant_id = ? AND collection_name = ?");
    if (!st.ok()) return common::Err(std::move(st).error());
    st->bind_text(1, tenant_id).bind_text(2, collection);
    auto row = st->step();
    if (!row.ok()) return common::Err(std::move(row).error());
    if (!*row) return std::optional<Resolved>();
  }

  // The earliest recorded pair with this base name owns it; later pairs get a distinct name.
  const std::string base = base_table_name(tenant_id, collection);
  std::string table = base;
  {
    auto st = c.prepare("SELECT tenant_id, collection_name FROM _collections_meta ORDER BY rowid");
    if (!st.ok()) return common::Err(std::move(st).error());
    // The first recorded pair with this base name decides. If (a_b, c) was recorded before (a,
    // b_c) and sanitising leaves both unchanged, the first keeps collection_a_b_c and the second
    // gets the hashed name. The answer stays the same for later calls because new pairs are added
    // after the old ones.
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return common::Err(std::move(row).error());
      if (!*row) break;
      std::string_view t = st->column_text(0);
      std::string_view n = st->column_text(1);
      if (!same_table_name(base_table_name(t, n), base)) continue;
      if (t != tenant_id || n != collection) table = distinct_table_name(tenant_id, collection);
      break;
    }
  }

  bool exists = false;
  {
    auto st = c.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?");
    if (!st.ok()) return common::Err(std::move(st).error());
    st->bind_text(1, table);
    auto row = st->step();
    if (!row.ok()) return common::Err(std::move(row).error());
    exists = *row && st->column_int64(0) != 0;
  }
  // A recorded pair whose table is missing is reported as absent, so readers get an empty result
  // instead of an SQL error.
  if (!exists && !create) return std::optional<Resolved>();
  if (!exists) {
    auto log = common::log::get(kLogTarget);
    log->debug("Creating new collection table: {}", table);
  }
  if (create) {
    // The id is unique within one table, and a table belongs to one pair, so two collections may
    // hold the same id. Both statements tolerate existing objects, so this also runs for a table
    // that is already there.
    std::string q = quote(table);
    auto r = c.exec("CREATE TABLE IF NOT EXISTS " + q +
                    " (\n"
                    "    id TEXT PRIMARY KEY,\n"
                    "    tenant_id TEXT NOT NULL,\n"
                    "    document JSON NOT NULL,\n"
                    "    created_at INTEGER NOT NULL,\n"
                    "    updated_at INTEGER NOT NULL\n"
                    ")");
    if (!r.ok()) return common::Err(std::move(r).error());
    r = c.exec("CREATE INDEX IF NOT EXISTS " + quote("idx_" + table + "_tenant") + " ON " + q + "(tenant_id);");
    if (!r.ok()) return common::Err(std::move(r).error());
    // Not cached here, since the caller's transaction may still roll back. The caller remembers
    // the name after its commit.
    return std::optional<Resolved>(Resolved{table, true});
  }
  // The read path created nothing, so the name can be cached at once.
  remember_table(tenant_id, collection, table);
  return std::optional<Resolved>(Resolved{table, false});
}

common::async::Task<PlatformResult<std::string>> LocalDatabase::ensure_collection_table(std::string tenant_id,
                                                                                        std::string collection) {
  if (auto v = validate_collection_name(collection); !v.ok()) co_return common::Err(std::move(v).error());
  co_return co_await pool_->run([&](Connection& c) -> PlatformResult<std::string> {
    if (auto t = cached_table(tenant_id, collection)) return *t;
    // Takes the write lock at the start. Two callers creating the same collection then run one
    // after the other, and the second finds the first one's meta row.
    auto tx = sql::Transaction::begin_immediate(c);
    if (!tx.ok()) return common::Err(std::move(tx).error());
    auto r = resolve_table(c, tenant_id, collection, true);
    if (!r.ok()) return common::Err(std::move(r).error());
    if (auto done = tx->commit(); !done.ok()) return common::Err(std::move(done).error());
    // The order matters: the name is shared only once the commit has made the table visible to the
    // other connections.
    remember_table(tenant_id, collection, (*r)->table);
    return (*r)->table;
  });
}

common::async::Task<PlatformResult<std::vector<Json>>> LocalDatabase::find(std::string tenant_id,
                                                                           std::string collection, Json filter,
                                                                           FindOptions options) {
  if (auto v = validate_collection_name(collection); !v.ok()) co_return common::Err(std::move(v).error());
  // Translated before a connection is borrowed, so a filter that cannot be translated does not
  // occupy the pool.
  auto tr = translate_for(filter, tenant_id);
  if (!tr.ok()) co_return common::Err(std::move(tr).error());
  co_return co_await pool_->run([&](Connection& c) -> PlatformResult<std::vector<Json>> {
    auto table = resolve_table(c, tenant_id, collection, false);
    if (!table.ok()) return common::Err(std::move(table).error());
    std::vector<Json> docs;
    if (!*table) return docs;
    std::string sql = "SELECT document FROM " + quote((*table)->table) + " " + where_clause(*tr);
    if (options.sort) sql += " ORDER BY id";
    // SQLite accepts OFFSET only together with LIMIT, so a skip on its own is sent with a limit of
    // -1, which means no limit.
    bool paged = options.limit || options.skip;
    if (paged) sql += " LIMIT ? OFFSET ?";
    auto st = c.prepare(sql);
    if (!st.ok()) return common::Err(std::move(st).error());
    st->bind_text(1, tenant_id);
    bind_params(*st, 2, tr->params);
    if (paged) {
      // These two follow the tenant id and the filter's parameters: with two filter parameters at
      // 2 and 3, the limit is 4 and the offset 5.
      int n = 2 + static_cast<int>(tr->params.size());
      std::uint64_t skip = options.skip.value_or(0);
      st->bind_int64(n, options.limit.value_or(-1));
      // SQLite integers are signed, so a skip above INT64_MAX is capped; a plain cast would make
      // it negative and skip nothing.
      st->bind_int64(n + 1, skip > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(skip));
    }
    // Without a reader limit the budget is the largest 64-bit value, which the sum cannot pass, so
    // the optional is dereferenced below only when it is set.
    const std::uint64_t budget = options.reader_memory_limit_mb
                                     ? result_budget_bytes(*options.reader_memory_limit_mb)
                                     : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t read_bytes = 0;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return common::Err(std::move(row).error());
      if (!*row) break;
      // Size is counted before parsing, so the row that breaks the budget is never turned into
      // JSON. A limit of 1 MB allows 524288 bytes of stored text; exactly that many still pass.
      read_bytes += st->column_text(0).size();
      if (read_bytes > budget) {
        return common::Err(result_too_large(tenant_id, *options.reader_memory_limit_mb));
      }
      auto doc = read_document(*st, 0);
      // One stored document that does not parse fails the whole read; the documents gathered so
      // far are dropped.
      if (!doc.ok()) return common::Err(std::move(doc).error());
      docs.push_back(clean_document_for_tenant(std::move(doc).value()));
    }
    return docs;
  });
}

common::async::Task<PlatformResult<std::optional<Json>>> LocalDatabase::find_one(
    std::string tenant_id, std::string collection, Json filter, std::optional<std::uint64_t> reader_memory_limit_mb) {
  // Goes through find, so the budget holds here too: a single document larger than half the
  // reader's memory limit fails instead of being returned.
  FindOptions one;
  one.limit = 1;
  one.reader_memory_limit_mb = reader_memory_limit_mb;
  auto docs = co_await find(std::move(tenant_id), std::move(collection), std::move(filter), std::move(one));
  if (!docs.ok()) co_return common::Err(std::move(docs).error());
  if (docs->empty()) co_return std::optional<Json>();
  co_return std::optional<Json>(std::move(docs->front()));
}

common::async::Task<PlatformResult<std::string>> LocalDatabase::insert_one(std::string tenant_id,
                                                                           std::string collection, Json document,
                                                                           std::optional<std::uint64_t> max_collections) {
  if (auto v = validate_collection_name(collection); !v.ok()) co_return common::Err(std::move(v).error());
  Json doc = add_tenant_to_document(std::move(document), tenant_id);
  std::string id;
  // The row key is the document's own "_id" when that is a string. Otherwise, including for a
  // document that is not an object, a new id is made for the row and returned, and the document is
  // left as it is.
  if (doc.is_object() && doc.contains("_id") && doc["_id"].is_string()) {
    id = doc["_id"].get<std::string>();
  } else {
    id = new_document_id();
  }
  std::string text = serialize(doc);
  auto r = co_await pool_->run([&](Connection& c) -> PlatformResult<void> {
    auto insert = [&](const std::string& table) -> PlatformResult<void> {
      auto st = c.prepare("INSERT INTO " + quote(table) +
                          " (id, tenant_id, document, created_at, updated_at) VALUES (?, ?, ?, unixepoch('now'), "
                          "unixepoch('now'))");
      if (!st.ok()) return common::Err(std::move(st).error());
      // The id is the primary key, so inserting an "_id" the collection already holds fails here
      // and leaves the existing document untouched.
      st->bind_text(1, id).bind_text(2, tenant_id).bind_text(3, text);
      auto done = st->execute();
      if (!done.ok()) return common::Err(std::move(done).error());
      return {};
    };
    // A known table needs just one INSERT, which SQLite commits by itself. The collection limit is
    // not checked on this path because the collection already exists.
    if (auto t = cached_table(tenant_id, collection)) return insert(*t);
    // For a first insert, the meta row, the table and the document commit together. If the insert
    // fails, the commit is never reached and no empty collection counts against the limit.
    auto tx = sql::Transaction::begin_immediate(c);
    if (!tx.ok()) return common::Err(std::move(tx).error());
    auto table = resolve_table(c, tenant_id, collection, true, max_collections);
    if (!table.ok()) return common::Err(std::move(table).error());
    BRISENDAL_TRY_VOID(insert((*table)->table));
    BRISENDAL_TRY_VOID(tx->commit());
    remember_table(tenant_id, collection, (*table)->table);
    return {};
  });
  if (!r.ok()) co_return common::Err(std::move(r).error());
  auto log = common::log::get(kLogTarget);
  // The level is tested first to spare the escaping when debug is off. Ids and tenants may contain
  // control characters; the collection name passed validation and needs no escaping.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Inserted document with ID: {} into {}.{}", loggable(id), loggable(tenant_id), collection);
  }
  co_return id;
}

common::async::Task<PlatformResult<UpdateResult>> LocalDatabase::update_one(std::string tenant_id,
                                                                            std::string collection, Json filter,
                                                                            Json update) {
  if (auto v = validate_collection_name(collection); !v.ok()) co_return common::Err(std::move(v).error());
  // Stamped once, before the retries, so each attempt applies the same update with the same time.
  Json stamped = add_tenant_to_update(std::move(update));
  auto tr = translate_for(filter, tenant_id);
  if (!tr.ok()) co_return common::Err(std::move(tr).error());
  // Updates of one collection take turns; reading, changing and serialising the document happen
  // outside any transaction, so other writers (other tenants) never wait for them.
  UpdateLines::Turn turn = co_await update_lines_.enter(cache_key(tenant_id, collection));
  auto r = co_await pool_->run([&](Connection& c) -> PlatformResult<UpdateResult> {
    auto table = resolve_table(c, tenant_id, collection, false);
    if (!table.ok()) return common::Err(std::move(table).error());
    if (!*table) return UpdateResult{};
    const std::string q = quote((*table)->table);
    // Attempts 1 to 3 read and write without a transaction around them. Attempt 4 takes the write
    // lock before it reads, so no other writer can change the row in between and the loop ends
    // there.
    for (int attempt = 1;; ++attempt) {
      std::optional<sql::Transaction> tx;
      if (attempt >= kUpdateAttempts) {
        auto begun = sql::Transaction::begin_immediate(c);
        if (!begun.ok()) return common::Err(std::move(begun).error());
        tx.emplace(std::move(begun).value());
      }
      // The filter runs again on each attempt, because the row that matched before may have been
      // deleted or may no longer match.
      auto stored = read_first_match(c, q, *tr, tenant_id);
      if (!stored.ok()) return common::Err(std::move(stored).error());
      if (!*stored) return UpdateResult{};
      auto parsed = common::parse_json((*stored)->text);
      if (!parsed.ok()) return common::Err(PlatformError::from_json_error(parsed.error()));
      Json doc = std::move(parsed).value();
      apply_update(doc, stamped);
      const std::string after = serialize(doc);
      auto written = write_if_unchanged(c, q, **stored, after);
      if (!written.ok()) return common::Err(std::move(written).error());
      // The row changed since it was read. Trying again from the read applies the update to the
      // new content instead of overwriting it.
      if (!*written) continue;
      // A transaction exists only on the last attempt; the earlier ones were committed by the
      // UPDATE statement itself.
      if (tx) BRISENDAL_TRY_VOID(tx->commit());
      // Modification is judged by text: if the new text equals the stored one, the result is
      // matched 1 and modified 0, although the row was written.
      return UpdateResult{1, after != (*stored)->text ? 1u : 0u};
    }
  });
  if (!r.ok()) co_return r;
  auto log = common::log::get(kLogTarget);
  if (r->matched_count > 0 && log->should_log(spdlog::level::debug)) {
    log->debug("Updated document in {}.{}", loggable(tenant_id), collection);
  }
  co_return r;
}

common::async::Task<PlatformResult<std::uint64_t>> LocalDatabase::delete_one(std::string tenant_id,
                                                                             std::string collection, Json filter) {
  if (auto v = validate_collection_name(collection); !v.ok()) co_return common::Err(std::move(v).error());
  auto tr = translate_for(filter, tenant_id);
  if (!tr.ok()) co_return common::Err(std::move(tr).error());
  auto r = co_await pool_->run([&](Connection& c) -> PlatformResult<std::uint64_t> {
    auto table = resolve_table(c, tenant_id, collection, false);
    if (!table.ok()) return common::Err(std::move(table).error());
    if (!*table) return std::uint64_t{0};
    const std::string q = quote((*table)->table);
    // Standard SQLite builds have no LIMIT on DELETE, so a subquery picks the one row. Finding and
    // deleting are a single statement, so no other writer can come between them. The clause
    // appears once, so its parameters are bound once.
    auto st = c.prepare("DELETE FROM " + q + " WHERE rowid IN (SELECT rowid FROM " + q + " " + where_clause(*tr) +
                        " LIMIT 1)");
    if (!st.ok()) return common::Err(std::move(st).error());
    st->bind_text(1, tenant_id);
    bind_params(*st, 2, tr->params);
    auto done = st->execute();
    if (!done.ok()) return common::Err(std::move(done).error());
    return static_cast<std::uint64_t>(*done);
  });
  if (!r.ok()) co_return r;
  auto log = common::log::get(kLogTarget);
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Deleted {} document(s) from {}.{}", *r, loggable(tenant_id), collection);
  }
  co_return r;
}

common::async::Task<PlatformResult<DatabaseStats>> LocalDatabase::get_stats(std::string tenant_id) {
  co_return co_await pool_->run([&](Connection& c) -> PlatformResult<DatabaseStats> {
    std::vector<std::string> names;
    {
      auto st = c.prepare("SELECT collection_name FROM _collections_meta WHERE tenant_id = ?");
      if (!st.ok()) return common::Err(std::move(st).error());
      st->bind_text(1, tenant_id);
      for (;;) {
        auto row = st->step();
        if (!row.ok()) return common::Err(std::move(row).error());
        if (!*row) break;
        names.emplace_back(st->column_text(0));
      }
    }
    DatabaseStats stats;
    for (std::string& name : names) {
      // The count stays 0 when a table is absent or its query fails, so one damaged collection
      // does not spoil the statistics of the others.
      std::int64_t count = 0;
      auto table = resolve_table(c, tenant_id, name, false);
      if (table.ok() && *table) {
        auto st = c.prepare("SELECT COUNT(*) as count FROM " + quote((*table)->table) + " WHERE tenant_id = ?");
        if (st.ok()) {
          st->bind_text(1, tenant_id);
          auto row = st->step();
          if (row.ok() && *row) count = st->column_int64(0);
        }
      }
      // The name is moved only now because resolve_table and the query above still needed it.
      // Three documents are reported as 3072 bytes.
      stats.collections.push_back(CollectionStats{std::move(name), count, count * 1024});
      stats.total_documents += count;
    }
    stats.total_size_bytes = stats.total_documents * 1024;
    return stats;
  });
}

common::async::Task<PlatformResult<bool>> LocalDatabase::has_collection(std::string tenant_id,
                                                                        std::string collection) {
  co_return co_await pool_->run([&](Connection& c) -> PlatformResult<bool> {
    // Asks the meta table alone and skips the name check: an invalid name was never recorded, so
    // the answer is false rather than an error.
    auto st = c.prepare("SELECT 1 FROM _collections_meta WHERE tenant_id = ? AND collection_name = ?");
    if (!st.ok()) return common::Err(std::move(st).error());
    st->bind_text(1, tenant_id).bind_text(2, collection);
    return st->step();
  });
}

common::async::Task<PlatformResult<std::uint64_t>> LocalDatabase::count_collections(std::string tenant_id) {
  // Uses the same count as the limit check in resolve_table, so a caller sees the number that
  // decides whether a new collection is allowed.
  co_return co_await pool_->run([&](Connection& c) { return count_tenant_collections(c, tenant_id); });
}

}  // namespace platform::database::local
