// ServerTenantPolicyResolver: turns the server's tenant-policy section into a complete tenant policy
// for a tenant id, keeping the policies built from overrides in a cache. Shared by reference count;
// resolve_policy may run on any thread and scheduler at once (the cache sits behind an async
// reader-writer lock; the configuration is immutable and read without one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/async/rw_lock.hpp"
#include "common/async/task.hpp"
#include "runtime/workers/tenant_policy.hpp"
#include "site/tenant_policy_config.hpp"

namespace site::policy_resolver {

using runtime::tenant_policy::TenantPolicy;

// 64-bit configuration values narrowed into 32-bit policy fields stop at the largest 32-bit value,
// and doubled limits stop at the largest 64-bit value, instead of wrapping.
std::uint32_t saturate_u32(std::uint64_t v) noexcept;
std::uint64_t saturating_double(std::uint64_t v) noexcept;

class ServerTenantPolicyResolver {
 public:
  // `is_development` picks the development block as the base of Automatic, Custom and overrides.
  ServerTenantPolicyResolver(config::TenantPolicyConfig config, bool is_development);

  // The tenant's policy, owned by the caller; never fails.
  common::async::Task<TenantPolicy> resolve_policy(std::string tenant_id) const;

  TenantPolicy create_policy_from_production_defaults(std::string_view tenant_id) const;
  TenantPolicy create_policy_from_development_defaults(std::string_view tenant_id) const;
  // Writes every present value of `override_values` into `policy`.
  static void apply_override(TenantPolicy& policy, const config::TenantPolicyOverride& override_values,
                             std::string_view tenant_id);

  const config::TenantPolicyConfig& config() const { return config_; }
  bool is_development() const { return is_development_; }
  // Number of cached override policies (waits for the cache lock).
  common::async::Task<std::size_t> cached_overrides() const;

 private:
  struct OverrideCache {
    common::async::RwLock lock;
    std::unordered_map<std::string, TenantPolicy> policies;  // guarded by lock
  };

  config::TenantPolicyConfig config_;
  std::shared_ptr<OverrideCache> override_cache_;
  bool is_development_;
};

}  // namespace site::policy_resolver
