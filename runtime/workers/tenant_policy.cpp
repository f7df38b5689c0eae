/*
 * Looks a tenant up under a shared lock and, on a miss, stores a copy of the default policy under
 * an exclusive one.
 */
#include "runtime/workers/tenant_policy.hpp"

#include <mutex>

namespace runtime::tenant_policy {

TenantPolicyResolver::TenantPolicyResolver() : version_(std::string("0.1.0-") + "dev") {}

TenantPolicy TenantPolicyResolver::resolve_policy(const std::string& tenant_id) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = policies_.find(tenant_id); it != policies_.end()) return it->second;
  }
  TenantPolicy policy = default_policy_;
  policy.tenant_id = tenant_id;
  {
    // Two threads may both miss and get here for one tenant; their policies are equal, so
    // overwriting changes nothing.
    std::unique_lock lock(mutex_);
    policies_.insert_or_assign(tenant_id, policy);
  }
  return policy;
}

std::size_t TenantPolicyResolver::size() const {
  std::shared_lock lock(mutex_);
  return policies_.size();
}

}  // namespace runtime::tenant_policy
