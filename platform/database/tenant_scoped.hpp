// TenantScopedDatabase: the document database bound to one tenant, with its collection limit.
// Shared by reference count; any thread. known_collections has its own mutex, never held across SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "common/json.hpp"
#include "platform/database/documents.hpp"
#include "platform/database/local.hpp"
#include "platform/error.hpp"

namespace platform::database {

class TenantScopedDatabase {
 public:
  TenantScopedDatabase(std::shared_ptr<local::LocalDatabase> db, std::string tenant_id,
                       std::optional<std::uint64_t> max_collections);
  static std::shared_ptr<TenantScopedDatabase> create(std::shared_ptr<local::LocalDatabase> db, std::string tenant_id,
                                                      std::optional<std::uint64_t> max_collections) {
    return std::make_shared<TenantScopedDatabase>(std::move(db), std::move(tenant_id), max_collections);
  }

  common::async::Task<error::PlatformResult<std::vector<common::Json>>> find(std::string collection,
                                                                             common::Json filter,
                                                                             FindOptions options = {}) const;
  common::async::Task<error::PlatformResult<std::optional<common::Json>>> find_one(
      std::string collection, common::Json filter,
      std::optional<std::uint64_t> reader_memory_limit_mb = std::nullopt) const;
  common::async::Task<error::PlatformResult<std::string>> insert_one(std::string collection,
                                                                     common::Json document) const;
  common::async::Task<error::PlatformResult<UpdateResult>> update_one(std::string collection, common::Json filter,
                                                                      common::Json update) const;
  common::async::Task<error::PlatformResult<std::uint64_t>> delete_one(std::string collection,
                                                                       common::Json filter) const;
  common::async::Task<error::PlatformResult<DatabaseStats>> get_stats() const;

  // Admits a write to `collection`: always under no limit, for a collection the tenant already
  // has, or while the tenant has fewer collections than the limit (ResourceLimitExceeded else).
  common::async::Task<error::PlatformResult<void>> check_collection_limit(const std::string& collection) const;

  const std::string& tenant_id() const { return tenant_id_; }
  std::optional<std::uint64_t> max_collections() const { return max_collections_; }

 private:
  struct Known {
    std::mutex mu;
    std::set<std::string> names;
  };
  std::shared_ptr<local::LocalDatabase> db_;
  std::string tenant_id_;
  std::optional<std::uint64_t> max_collections_;
  std::shared_ptr<Known> known_collections_;
};

}  // namespace platform::database
