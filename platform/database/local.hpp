// LocalDatabase: JSON documents in SQLite, one table per (tenant, collection) plus the table
// "_collections_meta". The tenant is explicit in every call. Shared by reference count; any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/task.hpp"
#include "common/json.hpp"
#include "platform/config.hpp"
#include "platform/database/documents.hpp"
#include "platform/database/update_lines.hpp"
#include "platform/error.hpp"
#include "platform/sql/pool.hpp"

namespace platform::database::local {

class LocalDatabase {
 public:
  // Creates the file's parent directory, opens a pool on "sqlite:{path}?mode=rwc" with the
  // settings' pool options and runs init_schema.
  static common::async::Task<error::PlatformResult<std::shared_ptr<LocalDatabase>>> new_with_settings(
      std::string path, config::PlatformSettings settings);

  explicit LocalDatabase(std::shared_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}

  // Creates "_collections_meta" when missing.
  common::async::Task<error::PlatformResult<void>> init_schema();
  // Checks the name, records the collection and creates its table and index when missing;
  // gives the table name.
  common::async::Task<error::PlatformResult<std::string>> ensure_collection_table(std::string tenant_id,
                                                                                  std::string collection);

  // The operations of InternalDatabase. Reads of a collection that does not exist give nothing
  // and create nothing; insert_one creates the collection. find reads under the budget of
  // options.reader_memory_limit_mb when set: past it, QuotaExceeded before reading further.
  // update_one changes its document outside any transaction and writes it back only if the row
  // is unchanged (else reads it again), so the write lock is held for one short statement.
  common::async::Task<error::PlatformResult<std::vector<common::Json>>> find(std::string tenant_id,
                                                                             std::string collection,
                                                                             common::Json filter, FindOptions options);
  // With a reader's memory limit, a document past its budget fails as in find.
  common::async::Task<error::PlatformResult<std::optional<common::Json>>> find_one(
      std::string tenant_id, std::string collection, common::Json filter,
      std::optional<std::uint64_t> reader_memory_limit_mb = std::nullopt);
  // With `max_collections`, a collection the tenant does not have yet is created only while the
  // tenant has fewer collections than that; the count and the creation are one transaction.
  common::async::Task<error::PlatformResult<std::string>> insert_one(
      std::string tenant_id, std::string collection, common::Json document,
      std::optional<std::uint64_t> max_collections = std::nullopt);
  common::async::Task<error::PlatformResult<UpdateResult>> update_one(std::string tenant_id, std::string collection,
                                                                      common::Json filter, common::Json update);
  // Gives the number of documents removed (0 or 1).
  common::async::Task<error::PlatformResult<std::uint64_t>> delete_one(std::string tenant_id, std::string collection,
                                                                       common::Json filter);
  common::async::Task<error::PlatformResult<DatabaseStats>> get_stats(std::string tenant_id);

  // For the collection limit: whether the tenant already has the collection, and how many it has.
  common::async::Task<error::PlatformResult<bool>> has_collection(std::string tenant_id, std::string collection);
  common::async::Task<error::PlatformResult<std::uint64_t>> count_collections(std::string tenant_id);

  const std::shared_ptr<sql::Pool>& pool() const { return pool_; }

 private:
  struct Resolved {
    std::string table;
    bool remember = false;  // cache once the surrounding transaction has committed
  };
  // The table of (tenant, collection); nullopt when it does not exist and `create` is false.
  error::PlatformResult<std::optional<Resolved>> resolve_table(sql::Connection& c, const std::string& tenant_id,
                                                               const std::string& collection, bool create,
                                                               std::optional<std::uint64_t> max_collections = {});
  std::optional<std::string> cached_table(const std::string& tenant_id, const std::string& collection) const;
  void remember_table(const std::string& tenant_id, const std::string& collection, const std::string& table);

  std::shared_ptr<sql::Pool> pool_;
  mutable std::mutex tables_mu_;
  std::unordered_map<std::string, std::string> tables_;  // tenant "\0" collection -> existing table
  UpdateLines update_lines_;  // one line per tenant "\0" collection
};

// "collection_" + sanitize(tenant) + "_" + sanitize(collection): the name of a pair unless an
// earlier pair already owns it. SQLite compares table names without regard to ASCII case, so
// ownership is decided under that comparison ("users" and "Users" never share a table).
std::string base_table_name(std::string_view tenant_id, std::string_view collection);
// The distinct name of a pair whose base name is owned by an earlier pair (longer than any
// base name, so the two kinds never meet).
std::string distinct_table_name(std::string_view tenant_id, std::string_view collection);

}  // namespace platform::database::local

namespace platform::database {

template <class D>
concept InternalDatabase = requires(D& d, std::string s, common::Json j, FindOptions o) {
  { d.find(s, s, j, o) } -> std::same_as<common::async::Task<error::PlatformResult<std::vector<common::Json>>>>;
  { d.find_one(s, s, j) } -> std::same_as<common::async::Task<error::PlatformResult<std::optional<common::Json>>>>;
  { d.insert_one(s, s, j) } -> std::same_as<common::async::Task<error::PlatformResult<std::string>>>;
  { d.update_one(s, s, j, j) } -> std::same_as<common::async::Task<error::PlatformResult<UpdateResult>>>;
  { d.delete_one(s, s, j) } -> std::same_as<common::async::Task<error::PlatformResult<std::uint64_t>>>;
  { d.get_stats(s) } -> std::same_as<common::async::Task<error::PlatformResult<DatabaseStats>>>;
};
static_assert(InternalDatabase<local::LocalDatabase>);

}  // namespace platform::database
