// FakePlatformServices: an in-memory PlatformServices for tests and js_harness. Thread-safe (one
// mutex); records every call with its tenant id; failures and delays can be injected per op.
// Data is kept per tenant, so two tenants sharing one fake never see each other's entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform_services.hpp"

namespace runtime::testing {

class FakePlatformServices : public platform_services::PlatformServices {
 public:
  using Json = common::Json;
  using Bytes = platform_services::Bytes;
  using EnvMap = platform_services::EnvMap;
  template <class T>
  using PsResult = platform_services::PsResult<T>;
  template <class T>
  using Task = common::async::Task<T>;

  struct Call {
    std::string op;         // operation name, e.g. "kv_get"
    std::string tenant_id;  // first argument
    std::string first_arg;  // namespace / collection / key / prefix ("" when none)
  };
  struct StoredObject {
    Bytes data;
    Json metadata;
  };

  // --- set-up ---
  void set_env(const std::string& tenant_id, EnvMap env);
  // Every later call of `op` fails with `error` (until cleared with std::nullopt).
  void set_failure(const std::string& op, std::optional<common::ErrorValue> error);
  // Every later call of `op` waits this long (on a timer of the caller's executor) first.
  void set_delay(const std::string& op, std::chrono::milliseconds delay);

  // --- inspection ---
  std::vector<Call> calls() const;
  int env_calls(const std::string& tenant_id) const;
  std::optional<Json> kv_value(const std::string& tenant_id, const std::string& ns,
                               const std::string& key) const;
  std::optional<std::uint64_t> kv_ttl(const std::string& tenant_id, const std::string& ns,
                                      const std::string& key) const;
  std::optional<StoredObject> object(const std::string& tenant_id, const std::string& key) const;
  std::vector<Json> documents(const std::string& tenant_id, const std::string& collection) const;

  // --- PlatformServices ---
  // Behaviour: kv_* on a map per (tenant, ns); kv_list honours options.prefix / limit (default
  // 1000) / cursor (the last key of the previous page). db_*: documents are objects; insert adds
  // "_id" ("doc-<n>") unless present; filters match top-level members by equality; update
  // applies "$set" (or replaces members). storage_*: objects per (tenant, key); listings are
  // {"objects":[{key,size}],"truncated":bool}; link records {url, method, headers, expires_in}.
  Task<PsResult<std::optional<Json>>> kv_get(std::string tenant_id, std::string ns,
                                             std::string key) override;
  Task<PsResult<void>> kv_put(std::string tenant_id, std::string ns, std::string key, Json value,
                              std::optional<std::uint64_t> ttl) override;
  Task<PsResult<void>> kv_delete(std::string tenant_id, std::string ns, std::string key) override;
  Task<PsResult<Json>> kv_list(std::string tenant_id, std::string ns, Json options) override;
  Task<PsResult<std::vector<Json>>> db_find(std::string tenant_id, std::string collection,
                                            Json filter, Json options) override;
  Task<PsResult<std::optional<Json>>> db_find_one(std::string tenant_id, std::string collection,
                                                  Json filter) override;
  Task<PsResult<std::string>> db_insert_one(std::string tenant_id, std::string collection,
                                            Json document) override;
  Task<PsResult<Json>> db_update_one(std::string tenant_id, std::string collection, Json filter,
                                     Json update) override;
  Task<PsResult<Json>> db_delete_one(std::string tenant_id, std::string collection,
                                     Json filter) override;
  Task<PsResult<Json>> storage_generate_upload_url(std::string tenant_id, std::string key,
                                                   std::string content_type,
                                                   std::uint64_t size_limit) override;
  Task<PsResult<Json>> storage_generate_download_url(
      std::string tenant_id, std::string key, std::optional<std::uint64_t> expires_in) override;
  Task<PsResult<std::optional<Bytes>>> storage_get(std::string tenant_id,
                                                   std::string key) override;
  Task<PsResult<void>> storage_put(std::string tenant_id, std::string key, Bytes data,
                                   Json metadata) override;
  Task<PsResult<void>> storage_put_stream(std::string tenant_id, std::string key,
                                          platform_services::ChunkStreamPtr chunks,
                                          Json metadata) override;
  Task<PsResult<void>> storage_delete(std::string tenant_id, std::string key) override;
  Task<PsResult<Json>> storage_list(std::string tenant_id, std::string prefix,
                                    std::uint64_t limit) override;
  Task<PsResult<std::optional<Json>>> storage_get_metadata(std::string tenant_id,
                                                           std::string key) override;
  EnvMap get_environment_variables(const std::string& tenant_id) override;

 private:
  // Records the call; returns the injected failure, if any, after the injected delay.
  Task<std::optional<common::ErrorValue>> enter(const char* op, const std::string& tenant_id,
                                                const std::string& first_arg);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, common::ErrorValue> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, EnvMap> env_;
  std::map<std::string, int> env_calls_;
  struct KvEntry {
    Json value;
    std::optional<std::uint64_t> ttl;
  };
  std::map<std::string, std::map<std::string, KvEntry>> kv_;  // tenant\0ns -> key -> entry
  std::map<std::string, std::vector<Json>> docs_;             // tenant\0collection -> docs
  std::map<std::string, StoredObject> objects_;               // tenant\0key -> object
  std::uint64_t next_doc_ = 1;
};

}  // namespace runtime::testing
