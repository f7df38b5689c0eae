// FakePlatformServices: an in-memory PlatformServices for tests and js_harness. Thread-safe (one
// mutex); records every call with its tenant id; failures, delays and holds can be injected per
// op. Data is kept per tenant, so two tenants sharing one fake never see each other's entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/isolate/platform_services.hpp"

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
    // Sizes of the chunks the object arrived in (one entry for storage_put).
    std::vector<std::size_t> chunk_sizes;
    std::int64_t uploaded_at = 0;  // Unix seconds
  };

  // --- set-up ---
  void set_env(const std::string& tenant_id, EnvMap env);
  // Every later call of `op` fails with `error` (until cleared with std::nullopt).
  void set_failure(const std::string& op, std::optional<common::ErrorValue> error);
  // Every later call of `op` waits this long (on a timer of the caller's executor) first.
  void set_delay(const std::string& op, std::chrono::milliseconds delay);
  // Later calls of `op` whose first argument (namespace / collection / key) is `first_arg` are
  // recorded, then wait until release(op, first_arg); calls already waiting then go on.
  void hold(const std::string& op, const std::string& first_arg);
  // Bounds that size_limit names from now on (none: no bound), refused with "too large: N of M".
  void set_size_limit(platform_services::SizedValue what, std::optional<std::uint64_t> max);
  void release(const std::string& op, const std::string& first_arg);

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
  // applies "$set" (or replaces members). storage_*: objects per (tenant, key); a listing is an
  // array of {key, metadata, last_modified}; a metadata record is {content_type, size,
  // uploaded_at, tags, filename, etag} (taken from the put's "contentType", "filename" and
  // "tags"); link records {url, method, headers, expires_in}. An error item of a chunk stream
  // fails storage_put_stream and stores nothing.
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
  std::optional<std::uint64_t> size_limit(platform_services::SizedValue what) const override;
  common::ErrorValue size_refusal(platform_services::SizedValue what, std::uint64_t size) const override;

 private:
  // Records the call; returns the injected failure, if any, after the injected delay.
  Task<std::optional<common::ErrorValue>> enter(const char* op, const std::string& tenant_id,
                                                const std::string& first_arg);

  struct Gate;

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, std::shared_ptr<Gate>> holds_;  // op\0first_arg -> gate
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
  std::map<platform_services::SizedValue, std::uint64_t> size_limits_;
};

}  // namespace runtime::testing
