// Our SQLite access layer on the C API: an RAII connection with a prepared-statement cache, and
// statements with bind helpers. A connection is used by one thread at a time (the pool's lease).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sql {

// How long a connection waits for a lock held by another connection.
struct BusyWait {
  std::int64_t limit_ms = 5000;
};

// An SQLite failure as a PlatformError of kind Database: SQLite's message as the text,
// "SqlError { code: N, message: \"...\" }" as the debug form.
error::PlatformError sql_error(int code, std::string message);

enum class ColumnType { Integer, Float, Text, Blob, Null };

// A prepared statement borrowed from a connection's cache; reset and cleared when destroyed.
// Parameter indexes are 1-based, column indexes 0-based (as in SQLite).
class Statement {
 public:
  // `owned`: finalized when destroyed instead of going back to the cache.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned = false) : db_(db), stmt_(stmt), owned_(owned) {}
  ~Statement();
  Statement(Statement&& o) noexcept
      : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_), bind_error_(std::move(o.bind_error_)) {
    o.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Text and blob values are copied by SQLite; an empty value binds as empty, never as NULL.
  Statement& bind_text(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  error::PlatformResult<bool> step();
  // Runs to completion; gives the number of rows changed.
  error::PlatformResult<std::int64_t> execute();

  ColumnType column_type(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  // Views stay valid until the next step or the statement's end.
  std::string_view column_text(int col) const;
  std::string_view column_blob(int col) const;

 private:
  error::PlatformError last_error(int rc) const;
  void check_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
  std::optional<error::PlatformError> bind_error_;
};

// Connection defaults applied at opening: busy time-out (writers on one file wait for each other
// instead of failing with "database is locked") and WAL journal mode.
struct ConnectionOptions {
  bool read_write = true;
  bool create = true;
  std::int64_t busy_timeout_ms = 5000;
};

class Connection {
 public:
  static error::PlatformResult<std::unique_ptr<Connection>> open(const std::string& path,
                                                                 const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters (schema, pragmas, transactions).
  error::PlatformResult<void> exec(const std::string& sql);
  // A prepared statement from this connection's cache (prepared on first use; beyond
  // kMaxCachedStatements distinct texts, statements are prepared for one use only).
  static constexpr std::size_t kMaxCachedStatements = 256;
  error::PlatformResult<Statement> prepare(std::string_view sql);
  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_;
  std::unique_ptr<BusyWait> busy_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// Rolls the transaction back when destroyed without commit().
class Transaction {
 public:
  static error::PlatformResult<Transaction> begin_immediate(Connection& c);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  error::PlatformResult<void> commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

}  // namespace platform::sql
