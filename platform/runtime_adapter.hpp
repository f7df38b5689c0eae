// RuntimePlatformAdapter: the bridge's operations with the result shapes the runtime-facing layer
// expects (write counts as JSON objects), plus the application's environment variables. Holds two
// handles to one bundle and nothing else; immutable, callable from any thread.
#pragma once

#include <map>
#include <string>

#include "platform/bridge.hpp"

namespace platform::runtime_adapter {

using bridge::Bundle;
using bridge::Json;
using bridge::PlatformResult;
using bridge::Task;
using EnvMap = std::map<std::string, std::string>;

// The inline methods hand their arguments to ops_ and return its task as it is, without a
// coroutine of their own, so results and errors arrive unchanged. db_update_one and db_delete_one
// await the task instead, to turn the counts into JSON objects; their errors pass through as well.
// get_environment_variables reads platform_.
class RuntimePlatformAdapter {
 public:
  // The first member takes a copy and the second the moved pointer. Members are initialised in
  // declaration order, so platform_ has to be declared before ops_; swapped, platform_ would end
  // up null.
  explicit RuntimePlatformAdapter(Bundle::Ptr platform) : platform_(platform), ops_(std::move(platform)) {}

  // A reference into the adapter; copy the pointer to keep the bundle beyond the adapter's life.
  const Bundle::Ptr& platform() const { return platform_; }
  // Calls made through this skip the reshaping, so an update or delete yields plain counts instead
  // of JSON.
  const bridge::PlatformOps& ops() const { return ops_; }

  // A copy of the configuration's environment map; empty when it holds none.
  EnvMap get_environment_variables() const;

  // Two layers to check: the result may be an error, and a successful one may still hold no value.
  Task<PlatformResult<std::optional<Json>>> kv_get(std::string ns, std::string key) const {
    return ops_.kv_get(std::move(ns), std::move(key));
  }
  // ttl_seconds is passed on unchecked, also when absent or zero.
  Task<PlatformResult<void>> kv_put(std::string ns, std::string key, Json value,
                                    std::optional<std::uint64_t> ttl_seconds) const {
    return ops_.kv_put(std::move(ns), std::move(key), std::move(value), ttl_seconds);
  }
  Task<PlatformResult<void>> kv_delete(std::string ns, std::string key) const {
    return ops_.kv_delete(std::move(ns), std::move(key));
  }
  Task<PlatformResult<Json>> kv_list(std::string ns, Json options) const {
    return ops_.kv_list(std::move(ns), std::move(options));
  }
  Task<PlatformResult<std::vector<Json>>> db_find(std::string collection, Json filter, Json options,
                                                  std::optional<std::uint64_t> reader_memory_limit_mb = {}) const {
    return ops_.db_find(std::move(collection), std::move(filter), std::move(options), reader_memory_limit_mb);
  }
  // Takes no options, unlike db_find; an omitted memory limit is passed on as an empty optional.
  Task<PlatformResult<std::optional<Json>>> db_find_one(
      std::string collection, Json filter, std::optional<std::uint64_t> reader_memory_limit_mb = {}) const {
    return ops_.db_find_one(std::move(collection), std::move(filter), reader_memory_limit_mb);
  }
  // The string comes back bare, not wrapped in an object as the counts of updates and deletes are.
  Task<PlatformResult<std::string>> db_insert_one(std::string collection, Json document) const {
    return ops_.db_insert_one(std::move(collection), std::move(document));
  }
  // {"matchedCount": n, "modifiedCount": m} with the database's real counts.
  Task<PlatformResult<Json>> db_update_one(std::string collection, Json filter, Json update) const;
  // {"deletedCount": n} with the database's real count.
  Task<PlatformResult<Json>> db_delete_one(std::string collection, Json filter) const;
  Task<PlatformResult<Json>> storage_generate_upload_url(std::string key, std::string content_type,
                                                         std::uint64_t size) const {
    return ops_.storage_generate_upload_url(std::move(key), std::move(content_type), size);
  }
  Task<PlatformResult<Json>> storage_generate_download_url(std::string key, std::uint64_t seconds) const {
    return ops_.storage_generate_download_url(std::move(key), seconds);
  }
  Task<PlatformResult<std::optional<storage::StoredObject>>> storage_get(std::string key) const {
    return ops_.storage_get(std::move(key));
  }
  Task<PlatformResult<void>> storage_put(std::string key, storage::Bytes data, Json metadata) const {
    return ops_.storage_put(std::move(key), std::move(data), std::move(metadata));
  }
  Task<PlatformResult<void>> storage_delete(std::string key) const { return ops_.storage_delete(std::move(key)); }
  Task<PlatformResult<Json>> storage_list(std::string prefix, std::size_t limit) const {
    return ops_.storage_list(std::move(prefix), limit);
  }
  Task<PlatformResult<std::optional<Json>>> storage_get_metadata(std::string key) const {
    return ops_.storage_get_metadata(std::move(key));
  }

 private:
  // Must stay declared before ops_; the constructor depends on it.
  Bundle::Ptr platform_;
  bridge::PlatformOps ops_;
};

}  // namespace platform::runtime_adapter
