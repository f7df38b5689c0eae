// PlatformServices: the one interface through which isolate code reaches the platform (key-value
// store, document database, object storage, environment). Implementations must be thread-safe:
// one object may be shared by workers on several threads, held through std::shared_ptr.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace runtime::platform_services {

using Json = common::Json;
using Bytes = std::vector<std::uint8_t>;
using EnvMap = std::map<std::string, std::string>;

// Every async operation completes once with its value or an error value; callers show only the
// error's outermost message, so put the text meant for tenant code there.
template <class T>
using PsResult = common::Result<T, common::ErrorValue>;

// An owned asynchronous stream of chunks: next() gives the next chunk (in order), an error item,
// or nullopt at the end of the object. May be moved between threads; one reader at a time.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual common::async::Task<std::optional<PsResult<Bytes>>> next() = 0;
};
using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

// Values whose size the ops check before copying them out of the isolate.
enum class SizedValue { KvValue, StoredObject };

// The 18 operations, in their fixed order. The tenant id comes first; string arguments are
// taken by value so a pending call owns them. All but get_environment_variables are async.
class PlatformServices {
 public:
  virtual ~PlatformServices() = default;

  virtual common::async::Task<PsResult<std::optional<Json>>> kv_get(std::string tenant_id,
                                                                   std::string ns,
                                                                   std::string key) = 0;
  virtual common::async::Task<PsResult<void>> kv_put(std::string tenant_id, std::string ns,
                                                     std::string key, Json value,
                                                     std::optional<std::uint64_t> ttl) = 0;
  virtual common::async::Task<PsResult<void>> kv_delete(std::string tenant_id, std::string ns,
                                                        std::string key) = 0;
  virtual common::async::Task<PsResult<Json>> kv_list(std::string tenant_id, std::string ns,
                                                      Json options) = 0;
  virtual common::async::Task<PsResult<std::vector<Json>>> db_find(std::string tenant_id,
                                                                   std::string collection,
                                                                   Json filter,
                                                                   Json options) = 0;
  virtual common::async::Task<PsResult<std::optional<Json>>> db_find_one(std::string tenant_id,
                                                                        std::string collection,
                                                                        Json filter) = 0;
  virtual common::async::Task<PsResult<std::string>> db_insert_one(std::string tenant_id,
                                                                   std::string collection,
                                                                   Json document) = 0;
  virtual common::async::Task<PsResult<Json>> db_update_one(std::string tenant_id,
                                                            std::string collection, Json filter,
                                                            Json update) = 0;
  virtual common::async::Task<PsResult<Json>> db_delete_one(std::string tenant_id,
                                                            std::string collection,
                                                            Json filter) = 0;
  virtual common::async::Task<PsResult<Json>> storage_generate_upload_url(
      std::string tenant_id, std::string key, std::string content_type,
      std::uint64_t size_limit) = 0;
  virtual common::async::Task<PsResult<Json>> storage_generate_download_url(
      std::string tenant_id, std::string key, std::optional<std::uint64_t> expires_in) = 0;
  virtual common::async::Task<PsResult<std::optional<Bytes>>> storage_get(std::string tenant_id,
                                                                          std::string key) = 0;
  virtual common::async::Task<PsResult<void>> storage_put(std::string tenant_id, std::string key,
                                                          Bytes data, Json metadata) = 0;
  virtual common::async::Task<PsResult<void>> storage_put_stream(std::string tenant_id,
                                                                 std::string key,
                                                                 ChunkStreamPtr chunks,
                                                                 Json metadata) = 0;
  virtual common::async::Task<PsResult<void>> storage_delete(std::string tenant_id,
                                                             std::string key) = 0;
  virtual common::async::Task<PsResult<Json>> storage_list(std::string tenant_id,
                                                           std::string prefix,
                                                           std::uint64_t limit) = 0;
  virtual common::async::Task<PsResult<std::optional<Json>>> storage_get_metadata(
      std::string tenant_id, std::string key) = 0;
  // Synchronous; called once per worker at its creation. Never fails.
  virtual EnvMap get_environment_variables(const std::string& tenant_id) = 0;

  // The most bytes a value of `what` may have (none: no bound known here), and the error a value
  // of `size` bytes past it gets. The ops weigh a value by its length and refuse it with that
  // error before it is copied out of the isolate; the store's own checks still run on what they
  // pass on. Synchronous, thread-safe, never waits.
  virtual std::optional<std::uint64_t> size_limit(SizedValue what) const {
    (void)what;
    return std::nullopt;
  }
  virtual common::ErrorValue size_refusal(SizedValue what, std::uint64_t size) const {
    (void)what;
    return common::ErrorValue("value of " + std::to_string(size) + " bytes is too large");
  }
};

using PlatformServicesPtr = std::shared_ptr<PlatformServices>;

// Op-state entries that a worker with platform services puts before its first script (one slot
// per type): the PlatformServicesPtr itself, then TenantId, then TenantEnv (the variables fetched
// once through get_environment_variables). A worker without services has none of them.
struct TenantId {
  std::string value;
};
struct TenantEnv {
  EnvMap vars;
};

}  // namespace runtime::platform_services
