// TenantScopedKvStore: the key-value store bound to one tenant; checks namespaces, keys and value
// sizes, then calls the shared LocalKvStore with its tenant. Immutable; usable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "platform/error.hpp"
#include "platform/kv/local.hpp"
#include "platform/kv/records.hpp"
#include "platform/kv/value.hpp"

namespace platform::kv {

class TenantScopedKvStore {
 public:
  TenantScopedKvStore(std::string tenant_id, std::shared_ptr<local::LocalKvStore> store)
      : tenant_id_(std::move(tenant_id)), store_(std::move(store)) {}

  common::async::Task<error::PlatformResult<std::optional<Value>>> get(std::string ns, std::string key) const;
  common::async::Task<error::PlatformResult<void>> put(std::string ns, std::string key, Value value,
                                                       std::optional<std::uint64_t> ttl_seconds = std::nullopt) const;
  common::async::Task<error::PlatformResult<void>> delete_key(std::string ns, std::string key) const;
  common::async::Task<error::PlatformResult<ListResponse>> list_paginated(std::string ns, ListRequest request) const;

  const std::string& tenant_id() const { return tenant_id_; }
  const std::shared_ptr<local::LocalKvStore>& store() const { return store_; }

 private:
  std::string tenant_id_;
  std::shared_ptr<local::LocalKvStore> store_;
};

}  // namespace platform::kv
