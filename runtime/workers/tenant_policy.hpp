// Tenant policies: one tenant's memory, admission and time limits, and the resolver that hands
// every tenant a copy of the built-in default. Policies are plain values; the resolver is thread-safe.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "runtime/workers/concurrency_config.hpp"
#include "runtime/workers/memory_config.hpp"
#include "runtime/workers/termination_config.hpp"

namespace runtime::tenant_policy {

struct TenantPolicy {
  std::string tenant_id;
  memory::MemoryConfig memory;
  concurrency::ConcurrencyConfig concurrency;
  termination::TerminationConfig termination;

  bool operator==(const TenantPolicy&) const = default;
};

// Gives each tenant the default policy under its own id and remembers it for the life of the
// resolver. Safe to call from any thread.
class TenantPolicyResolver {
 public:
  TenantPolicyResolver();

  // The tenant's policy (a copy owned by the caller); never fails.
  TenantPolicy resolve_policy(const std::string& tenant_id);

  const TenantPolicy& default_policy() const { return default_policy_; }
  const std::string& version() const { return version_; }
  // Number of tenants remembered so far.
  std::size_t size() const;

 private:
  TenantPolicy default_policy_;
  std::string version_;
  mutable std::shared_mutex mutex_;  // guards policies_
  std::unordered_map<std::string, TenantPolicy> policies_;
};

}  // namespace runtime::tenant_policy
