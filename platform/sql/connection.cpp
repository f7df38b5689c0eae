/*
 * Wraps SQLite's C interface so that handles are released by destructors and failures come back as
 * PlatformError values. A Connection opens the file, installs the lock wait and caches compiled
 * statements by their text; prepare lends one out as a Statement, which is bound, stepped and
 * read, then reset for its next use. A bind failure is remembered and returned by step without
 * running the statement, which lets binds be chained.
 */
#include "platform/sql/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/debug_format.hpp"
#include "common/log.hpp"

namespace platform::sql {

using error::PlatformError;
using error::PlatformResult;

namespace {

// Waits for a lock held by another connection with short sleeps (at most 2 ms), so a waiter
// gets its turn among busy writers instead of sleeping through it; gives up after the limit.
int busy_wait(void* arg, int attempts) {
  auto* wait = static_cast<BusyWait*>(arg);
  // Sleeps of 0.25, 0.5, 1, then 2 ms: the time slept so far follows from the attempt count.
  static constexpr int kSteps[] = {250, 500, 1000};
  std::int64_t slept_us = 0;
  for (int i = 0; i < attempts; ++i) slept_us += i < 3 ? kSteps[i] : 2000;
  // With a limit of 5 ms, attempt 4 has slept 3.75 ms and sleeps again; attempt 5 finds 5.75 ms
  // and gives up. A limit of 0 gives up at once.
  if (slept_us >= wait->limit_ms * 1000) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(attempts < 3 ? kSteps[attempts] : 2000));
  return 1;
}

}  // namespace

PlatformError sql_error(int code, std::string message) {
  std::string debug = common::DebugStruct("SqlError")
                          .field("code", std::to_string(code))
                          .str("message", message)
                          .finish();
  return PlatformError::Database{error::SourceError{std::move(message), std::move(debug)}};
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // The reset ends a query left half read, and with it its hold on the database. Bindings survive
  // a reset, so they are cleared separately.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = last_error(rc);
}

PlatformError Statement::last_error(int rc) const {
  return sql_error(sqlite3_extended_errcode(db_) != 0 ? sqlite3_extended_errcode(db_) : rc, sqlite3_errmsg(db_));
}

Statement& Statement::bind_text(int index, std::string_view text) {
  // A non-null pointer even for "" so that the value is an empty text, not NULL.
  const char* p = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  check_bind(rc);
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // Binding a null pointer would store NULL, so an empty value goes in as a blob of zero bytes.
  int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                         : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  check_bind(rc);
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  check_bind(rc);
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  check_bind(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  check_bind(rc);
  return *this;
}

PlatformResult<bool> Statement::step() {
  if (bind_error_) return common::Err(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::Err(last_error(rc));
}

PlatformResult<std::int64_t> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return common::Err(std::move(r).error());
    if (!*r) break;
  }
  // SQLite keeps this count from the last INSERT, UPDATE or DELETE on the connection, so after
  // another kind of statement it is an older number.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asked after the text call, which may convert the value and change its length. A NULL column
  // also ends as an empty view; column_type, called beforehand, tells the two apart.
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::string_view Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};  // zero-length blobs come back as a null pointer
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

PlatformResult<std::unique_ptr<Connection>> Connection::open(const std::string& path,
                                                             const ConnectionOptions& options) {
  // NOMUTEX drops SQLite's own locking of the handle, so two threads must not use one connection
  // at once.
  int flags = (options.read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (options.read_write && options.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when memory ran out. Message and code are read before the close.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return common::Err(sql_error(code, std::move(msg)));
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  // SQLite keeps the raw address, so the object must live as long as the connection. A negative
  // time-out becomes 0.
  conn->busy_ = std::make_unique<BusyWait>(BusyWait{std::max<std::int64_t>(options.busy_timeout_ms, 0)});
  sqlite3_busy_handler(db, busy_wait, conn->busy_.get());
  if (options.read_write) {
    // WAL lets readers run beside the one writer; it is recorded in the file, so this is a no-op
    // after the first connection. A file that cannot switch keeps working in its own mode.
    auto wal = conn->exec("PRAGMA journal_mode=WAL");
    if (!wal.ok()) {
      // Touching the file at all failed (not a database, unreadable): report that.
      auto probe = conn->exec("SELECT count(*) FROM sqlite_master");
      if (!probe.ok()) return common::Err(std::move(probe).error());
      common::log::get("platform::sql")->warn("Could not enable WAL journal mode: {}", wal.error().to_string());
    }
  }
  return conn;
}

Connection::~Connection() {
  // Statements go first: close_v2 would otherwise keep the handle open until the last one was
  // finalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

PlatformResult<void> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return common::Err(sql_error(sqlite3_extended_errcode(db_), std::move(msg)));
  }
  return {};
}

PlatformResult<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  // A cached text has a single sqlite3_stmt, so a Statement for it must end before the same text
  // is prepared again; otherwise both would drive the same cursor and bindings.
  if (it != cache_.end()) return Statement(db_, it->second);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return common::Err(sql_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
  }
  // Blank or comment-only text compiles without error to no statement.
  if (stmt == nullptr) return common::Err(sql_error(SQLITE_MISUSE, "empty statement"));
  // With 256 texts cached, the 257th distinct one is finalized after use.
  if (cache_.size() >= kMaxCachedStatements) return Statement(db_, stmt, /*owned=*/true);
  cache_.emplace(std::string(sql), stmt);
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// IMMEDIATE takes the write lock here, so the wait for another writer comes before any work is
// done rather than at the first write.
PlatformResult<Transaction> Transaction::begin_immediate(Connection& c) {
  auto r = c.exec("BEGIN IMMEDIATE");
  if (!r.ok()) return common::Err(std::move(r).error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

PlatformResult<void> Transaction::commit() {
  Connection* c = conn_;
  // Cleared first so that the destructor does not roll back a second time.
  conn_ = nullptr;
  auto r = c->exec("COMMIT");
  // A COMMIT refused because of a lock leaves the transaction open; rolling back frees the
  // connection for the next BEGIN. The caller still gets the COMMIT error.
  if (!r.ok()) (void)c->exec("ROLLBACK");
  return r;
}

}  // namespace platform::sql
