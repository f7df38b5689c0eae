// Worker identity and the per-executor worker cache: a WorkerKey names a worker by tenant, SHA-256
// of its bundle bytes and runtime version; WorkerCache<T> maps keys to shared handles. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/async/task.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "runtime/isolate/types.hpp"

namespace runtime::worker_keying {

// The runtime version stamped into every key made by this build: "0.1.0-dev".
std::string get_runtime_version();

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string compute_data_hash(std::string_view data);

// Reads the whole file on the blocking pool and hashes its bytes; RuntimeError::Io when the file
// cannot be read. Only the content counts, not the path.
common::async::Task<common::Result<std::string, types::RuntimeError>> compute_bundle_hash(
    std::string path);

struct WorkerKey {
  std::string tenant_id;
  std::string bundle_hash;      // 64 lower-case hex characters
  std::string runtime_version;  // get_runtime_version() when the key was made

  // Key of the bundle file at `path` (read on the blocking pool).
  static common::async::Task<common::Result<WorkerKey, types::RuntimeError>> from_bundle_path(
      std::string tenant_id, std::string path);
  // Key of bundle bytes already in memory (lets a caller hash, validate and load the same bytes).
  static WorkerKey from_bundle_data(std::string tenant_id, std::string_view bundle);
  // Key of startup-snapshot bytes.
  static WorkerKey from_snapshot_data(std::string tenant_id, std::string_view snapshot);

  // True when the two bundle hashes differ; tenant and version are not compared.
  bool bundle_changed(const WorkerKey& other) const { return bundle_hash != other.bundle_hash; }

  // "tenant:first-8-of-hash:version", the form every log line uses.
  std::string display() const;

  bool operator==(const WorkerKey&) const = default;
};

struct WorkerKeyHash {
  std::size_t operator()(const WorkerKey& key) const noexcept;
};

namespace detail {
std::shared_ptr<spdlog::logger> cache_logger();
std::string_view hash_prefix(const std::string& hash);
}  // namespace detail

// Workers of one executor under their keys, plus each tenant's current key. Two maps, each with
// its own lock (always `workers` before `tenant_keys`); no lock is held while a worker is created,
// so concurrent misses each create a worker and the later insertion wins. No expiry, no size limit.
template <class T>
class WorkerCache {
 public:
  using Handle = std::shared_ptr<T>;

  WorkerCache() = default;
  WorkerCache(const WorkerCache&) = delete;
  WorkerCache& operator=(const WorkerCache&) = delete;

  // The handle entered under exactly this key (all three fields), or none.
  Handle get(const WorkerKey& key) const {
    std::shared_lock lock(workers_mutex_);
    auto it = workers_.find(key);
    return it == workers_.end() ? nullptr : it->second;
  }

  // The handle under the tenant's current key, or none.
  Handle get_by_tenant(const std::string& tenant_id) const {
    auto key = tenant_key(tenant_id);
    return key ? get(*key) : nullptr;
  }

  // The tenant's current key, or none.
  std::optional<WorkerKey> tenant_key(const std::string& tenant_id) const {
    std::shared_lock lock(tenant_keys_mutex_);
    auto it = tenant_keys_.find(tenant_id);
    if (it == tenant_keys_.end()) return std::nullopt;
    return it->second;
  }

  // Enters `handle` under `key` and makes `key` the tenant's current key.
  void insert(WorkerKey key, Handle handle) {
    detail::cache_logger()->debug("Inserting worker with key: {}", key.display());
    Handle displaced;
    {
      std::unique_lock workers_lock(workers_mutex_);
      std::unique_lock keys_lock(tenant_keys_mutex_);
      tenant_keys_.insert_or_assign(key.tenant_id, key);
      auto [it, inserted] = workers_.try_emplace(std::move(key), handle);
      if (!inserted) displaced = std::exchange(it->second, std::move(handle));
    }
    // `displaced` is released here, after both locks.
  }

  // Removes the key's entry (and the tenant's current key if it is this key); returns the handle.
  Handle remove(const WorkerKey& key) {
    detail::cache_logger()->debug("Removing worker with key: {}", key.display());
    std::unique_lock workers_lock(workers_mutex_);
    std::unique_lock keys_lock(tenant_keys_mutex_);
    return remove_locked(key);
  }

  // Removes the key's entry only while it still holds `expected`: a caller that found its worker
  // dead does not throw out a replacement another caller has just entered. Returns true if removed.
  bool remove_if_same(const WorkerKey& key, const Handle& expected) {
    std::unique_lock workers_lock(workers_mutex_);
    std::unique_lock keys_lock(tenant_keys_mutex_);
    auto it = workers_.find(key);
    if (it == workers_.end() || it->second != expected) return false;
    detail::cache_logger()->debug("Removing worker with key: {}", key.display());
    remove_locked(key);
    return true;
  }

  // The worker under `key`, replacing the tenant's worker of another bundle or version, or a new
  // one from `create` (a function returning Task<Result<Handle, E>>); create's error is returned
  // unchanged and leaves the cache as the replacement step left it.
  template <class F>
  auto get_or_insert_with(WorkerKey key, F create)
      -> common::async::Task<typename std::invoke_result_t<F&>::value_type> {
    using R = typename std::invoke_result_t<F&>::value_type;
    auto log = detail::cache_logger();
    if (auto found = get(key)) {
      log->info("Reusing existing worker for key: {}", key.display());
      co_return R(std::move(found));
    }
    if (get_by_tenant(key.tenant_id)) {
      if (auto old = tenant_key(key.tenant_id)) {
        if (old->runtime_version != key.runtime_version) {
          log->warn("Runtime version mismatch for tenant {}: {} -> {}", key.tenant_id,
                    old->runtime_version, key.runtime_version);
          remove(*old);
        } else if (old->bundle_changed(key)) {
          log->info("Bundle changed for tenant {}: {} -> {}", key.tenant_id,
                    detail::hash_prefix(old->bundle_hash), detail::hash_prefix(key.bundle_hash));
          remove(*old);
        }
      }
    }
    log->info("Creating new worker for key: {}", key.display());
    R created = co_await create();
    if (!created.ok()) co_return created;
    insert(std::move(key), created.value());
    co_return created;
  }

  // Empties the cache and returns every handle it held (for a runtime shutting down).
  std::vector<Handle> take_all() {
    std::unique_lock workers_lock(workers_mutex_);
    std::unique_lock keys_lock(tenant_keys_mutex_);
    std::vector<Handle> all;
    all.reserve(workers_.size());
    for (auto& [key, handle] : workers_) all.push_back(std::move(handle));
    workers_.clear();
    tenant_keys_.clear();
    return all;
  }

  // Number of entries in the key map (tests and diagnostics).
  std::size_t size() const {
    std::shared_lock lock(workers_mutex_);
    return workers_.size();
  }

 private:
  // Both locks held by the caller.
  Handle remove_locked(const WorkerKey& key) {
    if (auto it = tenant_keys_.find(key.tenant_id); it != tenant_keys_.end() && it->second == key)
      tenant_keys_.erase(it);
    auto it = workers_.find(key);
    if (it == workers_.end()) return nullptr;
    Handle handle = std::move(it->second);
    workers_.erase(it);
    return handle;
  }

  mutable std::shared_mutex workers_mutex_;
  std::unordered_map<WorkerKey, Handle, WorkerKeyHash> workers_;
  mutable std::shared_mutex tenant_keys_mutex_;
  std::unordered_map<std::string, WorkerKey> tenant_keys_;
};

}  // namespace runtime::worker_keying
