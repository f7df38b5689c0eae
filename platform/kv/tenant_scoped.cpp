/*
 * Puts the checks in front of the shared store: an operation validates its arguments, then awaits
 * the store's method of the same name with the bound tenant id as first argument. A failed check
 * returns before the store's operation is called. The store pointer is dereferenced without a
 * test, so it must not be null.
 */
#include "platform/kv/tenant_scoped.hpp"

namespace platform::kv {

using error::PlatformResult;

common::async::Task<PlatformResult<std::optional<Value>>> TenantScopedKvStore::get(std::string ns,
                                                                                   std::string key) const {
  // The check's result carries no value, so its error is moved into a new result of this method's
  // type.
  if (auto r = validate_namespace(ns); !r.ok()) co_return common::Err(std::move(r).error());
  if (auto r = validate_key(key); !r.ok()) co_return common::Err(std::move(r).error());
  co_return co_await store_->get(tenant_id_, std::move(ns), std::move(key));
}

common::async::Task<PlatformResult<void>> TenantScopedKvStore::put(std::string ns, std::string key, Value value,
                                                                   std::optional<std::uint64_t> ttl_seconds) const {
  if (auto r = validate_namespace(ns); !r.ok()) co_return r;
  if (auto r = validate_key(key); !r.ok()) co_return r;
  // The limit belongs to the store, so its tenants share it.
  if (auto r = value.validate_size(store_->max_value_size()); !r.ok()) co_return r;
  co_return co_await store_->put(tenant_id_, std::move(ns), std::move(key), std::move(value), ttl_seconds);
}

common::async::Task<PlatformResult<void>> TenantScopedKvStore::delete_key(std::string ns, std::string key) const {
  if (auto r = validate_namespace(ns); !r.ok()) co_return r;
  if (auto r = validate_key(key); !r.ok()) co_return r;
  co_return co_await store_->delete_key(tenant_id_, std::move(ns), std::move(key));
}

common::async::Task<PlatformResult<ListResponse>> TenantScopedKvStore::list_paginated(std::string ns,
                                                                                      ListRequest request) const {
  // The cursor, limit and prefix in the request are passed on unchecked.
  if (auto r = validate_namespace(ns); !r.ok()) co_return common::Err(std::move(r).error());
  co_return co_await store_->list_paginated(tenant_id_, std::move(ns), std::move(request));
}

}  // namespace platform::kv
