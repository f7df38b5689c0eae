/*
 * Binds one tenant id to a shared LocalDatabase and forwards document operations to it. Inserts
 * and updates first pass validate_collection_name and then check_collection_limit, while reads,
 * deletes and statistics go straight through. The limit check keeps a mutex-guarded set of names
 * the database has confirmed, so repeated writes to one collection need no further limit queries.
 * An error from one step is returned before the next step runs.
 */
#include "platform/database/tenant_scoped.hpp"

namespace platform::database {

using common::Json;
using error::PlatformError;
using error::PlatformResult;

TenantScopedDatabase::TenantScopedDatabase(std::shared_ptr<local::LocalDatabase> db, std::string tenant_id,
                                           std::optional<std::uint64_t> max_collections)
    : db_(std::move(db)),
      tenant_id_(std::move(tenant_id)),
      max_collections_(max_collections),
      known_collections_(std::make_shared<Known>()) {}

common::async::Task<PlatformResult<void>> TenantScopedDatabase::check_collection_limit(
    const std::string& collection) const {
  if (!max_collections_) co_return PlatformResult<void>();
  {
    // The lock ends with this block, before the first co_await: a coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(known_collections_->mu);
    if (known_collections_->names.count(collection) > 0) co_return PlatformResult<void>();
  }
  // A collection the tenant already has is always admitted (also after a restart).
  auto has = co_await db_->has_collection(tenant_id_, collection);
  if (!has.ok()) co_return common::Err(std::move(has).error());
  if (!*has) {
    auto count = co_await db_->count_collections(tenant_id_);
    if (!count.ok()) co_return common::Err(std::move(count).error());
    // The count excludes the new collection, so with a limit of 3 a tenant holding 2 may add one
    // and a tenant holding 3 is refused. A limit of 0 refuses each new collection.
    if (*count >= *max_collections_) {
      co_return common::Err(PlatformError::resource_limit_exceeded("collections", *max_collections_, *count));
    }
    // Not remembered: the name only counts once a write has really created it (insert_one checks
    // again inside its own transaction, so concurrent inserts cannot pass the limit together).
    co_return PlatformResult<void>();
  }
  // Reached only when the database confirmed the collection. If two calls get here together, the
  // second insert leaves the set unchanged.
  std::lock_guard lock(known_collections_->mu);
  known_collections_->names.insert(collection);
  co_return PlatformResult<void>();
}

common::async::Task<PlatformResult<std::vector<Json>>> TenantScopedDatabase::find(std::string collection, Json filter,
                                                                                  FindOptions options) const {
  co_return co_await db_->find(tenant_id_, std::move(collection), std::move(filter), std::move(options));
}

common::async::Task<PlatformResult<std::optional<Json>>> TenantScopedDatabase::find_one(
    std::string collection, Json filter, std::optional<std::uint64_t> reader_memory_limit_mb) const {
  co_return co_await db_->find_one(tenant_id_, std::move(collection), std::move(filter), reader_memory_limit_mb);
}

common::async::Task<PlatformResult<std::string>> TenantScopedDatabase::insert_one(std::string collection,
                                                                                  Json document) const {
  if (auto v = validate_collection_name(collection); !v.ok()) co_return common::Err(std::move(v).error());
  // The check borrows the name by reference, so it is moved into the database call only after this
  // await has finished.
  auto admitted = co_await check_collection_limit(collection);
  if (!admitted.ok()) co_return common::Err(std::move(admitted).error());
  co_return co_await db_->insert_one(tenant_id_, std::move(collection), std::move(document), max_collections_);
}

common::async::Task<PlatformResult<UpdateResult>> TenantScopedDatabase::update_one(std::string collection,
                                                                                   Json filter, Json update) const {
  if (auto v = validate_collection_name(collection); !v.ok()) co_return common::Err(std::move(v).error());
  // An update naming a collection the tenant lacks is refused here once the tenant is at its
  // limit, before any document is looked for.
  auto admitted = co_await check_collection_limit(collection);
  if (!admitted.ok()) co_return common::Err(std::move(admitted).error());
  co_return co_await db_->update_one(tenant_id_, std::move(collection), std::move(filter), std::move(update));
}

common::async::Task<PlatformResult<std::uint64_t>> TenantScopedDatabase::delete_one(std::string collection,
                                                                                    Json filter) const {
  co_return co_await db_->delete_one(tenant_id_, std::move(collection), std::move(filter));
}

common::async::Task<PlatformResult<DatabaseStats>> TenantScopedDatabase::get_stats() const {
  co_return co_await db_->get_stats(tenant_id_);
}

}  // namespace platform::database
