// PlatformServicesWrapper: the runtime's platform interface over a platform service bundle, for
// one tenant. Every operation acts for the tenant the wrapper was made for, whatever tenant id a
// call carries. Thread-safe: immutable after its tenant's view is resolved (once, on first use,
// when the bundle serves another tenant). The caller keeps the wrapper alive while calls run.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/async/mutex.hpp"
#include "platform/platform.hpp"
#include "platform/runtime_adapter.hpp"
#include "runtime/isolate/platform_services.hpp"

namespace site::platform_wrapper {

namespace ps = runtime::platform_services;
using Bundle = platform::platform::PlatformServices;

class PlatformServicesWrapper final : public ps::PlatformServices {
 public:
  template <class T>
  using Task = common::async::Task<T>;
  template <class T>
  using PsResult = ps::PsResult<T>;
  using Json = common::Json;

  // Acts for `tenant_id` over `platform`. When the bundle serves another tenant, the stores and
  // the storage are views made for `tenant_id` over the bundle's pools and storage (on first use);
  // a tenant id that cannot name a storage prefix makes every operation fail. Cannot fail itself.
  // `memory_limit_mb` is the limit of the isolate the results go to (0: none): documents are read
  // under a budget of half of it, past which a find fails with an error the handler can catch.
  PlatformServicesWrapper(Bundle::Ptr platform, std::string tenant_id, std::uint64_t memory_limit_mb = 0);

  const std::string& tenant_id() const { return tenant_id_; }

  Task<PsResult<std::optional<Json>>> kv_get(std::string tenant_id, std::string ns, std::string key) override;
  Task<PsResult<void>> kv_put(std::string tenant_id, std::string ns, std::string key, Json value,
                              std::optional<std::uint64_t> ttl) override;
  Task<PsResult<void>> kv_delete(std::string tenant_id, std::string ns, std::string key) override;
  Task<PsResult<Json>> kv_list(std::string tenant_id, std::string ns, Json options) override;
  Task<PsResult<std::vector<Json>>> db_find(std::string tenant_id, std::string collection, Json filter,
                                            Json options) override;
  Task<PsResult<std::optional<Json>>> db_find_one(std::string tenant_id, std::string collection,
                                                  Json filter) override;
  Task<PsResult<std::string>> db_insert_one(std::string tenant_id, std::string collection, Json document) override;
  Task<PsResult<Json>> db_update_one(std::string tenant_id, std::string collection, Json filter,
                                     Json update) override;
  Task<PsResult<Json>> db_delete_one(std::string tenant_id, std::string collection, Json filter) override;
  Task<PsResult<Json>> storage_generate_upload_url(std::string tenant_id, std::string key, std::string content_type,
                                                   std::uint64_t size_limit) override;
  // A link for `expires_in` seconds, 3600 when absent.
  Task<PsResult<Json>> storage_generate_download_url(std::string tenant_id, std::string key,
                                                     std::optional<std::uint64_t> expires_in) override;
  // The object's bytes; none only when the object does not exist.
  Task<PsResult<std::optional<ps::Bytes>>> storage_get(std::string tenant_id, std::string key) override;
  Task<PsResult<void>> storage_put(std::string tenant_id, std::string key, ps::Bytes data, Json metadata) override;
  // Hands the chunks to storage one at a time as it asks for them (no read-ahead, no copies); an
  // error item M ends the upload with "Storage error: " and M.
  Task<PsResult<void>> storage_put_stream(std::string tenant_id, std::string key, ps::ChunkStreamPtr chunks,
                                          Json metadata) override;
  Task<PsResult<void>> storage_delete(std::string tenant_id, std::string key) override;
  Task<PsResult<Json>> storage_list(std::string tenant_id, std::string prefix, std::uint64_t limit) override;
  // The metadata record; none only when the object does not exist.
  Task<PsResult<std::optional<Json>>> storage_get_metadata(std::string tenant_id, std::string key) override;
  // A copy of the bundle's environment map (empty when it has none).
  ps::EnvMap get_environment_variables(const std::string& tenant_id) override;
  // The store's value bound and the storage's file-size limit, with their own error texts.
  std::optional<std::uint64_t> size_limit(ps::SizedValue what) const override;
  common::ErrorValue size_refusal(ps::SizedValue what, std::uint64_t size) const override;

 private:
  // The bundle acting for tenant_id_ and the adapter over it.
  struct Scope {
    explicit Scope(Bundle::Ptr p) : platform(p), adapter(std::move(p)) {}
    Bundle::Ptr platform;
    platform::runtime_adapter::RuntimePlatformAdapter adapter;
  };

  // The scope, made on first use when the bundle serves another tenant.
  Task<PsResult<const Scope*>> scope();

  Bundle::Ptr platform_;
  std::string tenant_id_;
  std::optional<std::uint64_t> memory_limit_mb_;  // of the isolate the results go to
  std::optional<Scope> scope_;             // written once, before scope_ready_ is set
  std::atomic<bool> scope_ready_{false};   // acquire before reading scope_
  std::unique_ptr<common::async::Mutex> scope_mutex_;  // serialises the one-time resolution
};

}  // namespace site::platform_wrapper
