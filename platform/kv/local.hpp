// LocalKvStore: the key-value backend on the SQLite table "kv_store" (one pooled connection and
// one statement per operation; the tenant is explicit). Shared by reference count; any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "platform/config.hpp"
#include "platform/error.hpp"
#include "platform/kv/records.hpp"
#include "platform/kv/value.hpp"
#include "platform/sql/pool.hpp"

namespace platform::kv::local {

// Whole Unix seconds now (injectable for tests).
using TimeSource = std::function<std::uint64_t()>;

class LocalKvStore {
 public:
  // Creates the file's parent directory, opens the pool on "sqlite:{path}?mode=rwc" with the
  // settings' pool options and runs init_schema. Refuses unusable settings (Configuration).
  static common::async::Task<error::PlatformResult<std::shared_ptr<LocalKvStore>>> new_with_settings(
      std::string path, config::PlatformSettings settings, TimeSource now = {});

  // Creates "kv_store" and its three indexes when missing.
  common::async::Task<error::PlatformResult<void>> init_schema();

  // The operations of InternalKvStore. Namespaces, keys and sizes are not checked here (the
  // tenant-scoped store does that); every value is a bound parameter.
  common::async::Task<error::PlatformResult<std::optional<Value>>> get(std::string tenant_id, std::string ns,
                                                                       std::string key);
  common::async::Task<error::PlatformResult<void>> put(std::string tenant_id, std::string ns, std::string key,
                                                       Value value, std::optional<std::uint64_t> ttl_seconds);
  common::async::Task<error::PlatformResult<void>> delete_key(std::string tenant_id, std::string ns,
                                                              std::string key);
  common::async::Task<error::PlatformResult<ListResponse>> list_paginated(std::string tenant_id, std::string ns,
                                                                          ListRequest request);

  std::uint64_t max_value_size() const { return max_value_size_; }
  const std::shared_ptr<sql::Pool>& pool() const { return pool_; }

  LocalKvStore(std::shared_ptr<sql::Pool> pool, std::uint64_t max_value_size, TimeSource now);

 private:
  std::int64_t now_seconds() const;

  std::shared_ptr<sql::Pool> pool_;
  std::uint64_t max_value_size_;
  TimeSource now_;
};

// The pool options the settings give (both platform pools use the same).
sql::PoolOptions pool_options_from(const config::PlatformSettings& settings);

// The smallest text above every text that begins with `prefix` in byte order; nullopt when
// there is none (a prefix made only of 0xFF bytes).
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

}  // namespace platform::kv::local

namespace platform::kv {

// The backend operations with the tenant explicit; LocalKvStore is the one implementation,
// called directly.
template <class S>
concept InternalKvStore = requires(S& s, std::string t, Value v, ListRequest r, std::optional<std::uint64_t> ttl) {
  { s.get(t, t, t) } -> std::same_as<common::async::Task<error::PlatformResult<std::optional<Value>>>>;
  { s.put(t, t, t, v, ttl) } -> std::same_as<common::async::Task<error::PlatformResult<void>>>;
  { s.delete_key(t, t, t) } -> std::same_as<common::async::Task<error::PlatformResult<void>>>;
  { s.list_paginated(t, t, r) } -> std::same_as<common::async::Task<error::PlatformResult<ListResponse>>>;
};
static_assert(InternalKvStore<local::LocalKvStore>);

}  // namespace platform::kv
