/*
 * Builds a complete tenant policy from a configuration block of limits plus constants fixed for
 * each policy kind. resolve_policy tries three sources in order: a cached override policy, then a
 * configured override laid over a base policy and cached, then a policy built from the block that
 * the strategy selects. Only policies built from overrides enter the cache; the others are rebuilt
 * on each call.
 */
#include "site/policy_resolver.hpp"

#include <limits>

#include "common/log.hpp"

namespace site::policy_resolver {
namespace {

constexpr const char* kLogTarget = "server_integration::policy_resolver";

// The function-local static is initialised once, on first use, even when several threads arrive
// together. Returning a reference avoids touching the reference count on each log call.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = common::log::get(kLogTarget);
  return l;
}

// Fills the values that come from a block; the fixed values of each policy kind are set by the
// callers.
TenantPolicy from_block(std::string_view tenant_id, const config::PolicyDefaults& block) {
  TenantPolicy p;
  p.tenant_id = std::string(tenant_id);
  // A plain cast would keep only the low 32 bits, so 4294967296 would turn into a limit of 0; here
  // it becomes 4294967295.
  p.memory.limit_mb = saturate_u32(block.memory_limit_mb);
  p.memory.extra_u64 = block.memory_extra_u64;
  p.concurrency.max_concurrent_requests = saturate_u32(block.max_concurrent_requests);
  p.concurrency.requests_per_second = block.requests_per_second;
  p.concurrency.burst_size = block.burst_size;
  p.concurrency.max_queue_size = saturate_u32(block.max_queue_size);
  p.termination.cpu_time_limit_ms = block.cpu_time_limit_ms;
  p.termination.wall_time_limit_ms = block.wall_time_limit_ms;
  return p;
}

}  // namespace

std::uint32_t saturate_u32(std::uint64_t v) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v > max ? max : v);
}

std::uint64_t saturating_double(std::uint64_t v) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with half the maximum first keeps the multiplication from overflowing. The largest
  // value still doubled is 2^63 - 1, giving 2^64 - 2; from 2^63 upwards the result is the maximum.
  return v > max / 2 ? max : v * 2;
}

ServerTenantPolicyResolver::ServerTenantPolicyResolver(config::TenantPolicyConfig config, bool is_development)
    : config_(std::move(config)), override_cache_(std::make_shared<OverrideCache>()), is_development_(is_development) {}

TenantPolicy ServerTenantPolicyResolver::create_policy_from_production_defaults(std::string_view tenant_id) const {
  const auto& block = config_.production_defaults;
  TenantPolicy p = from_block(tenant_id, block);
  p.memory.pressure_threshold_percent = 80;
  p.memory.extra_flag_1 = true;
  p.memory.extra_flag_2 = true;
  p.memory.monitoring_enabled = true;
  p.memory.extra_u32 = 10;
  p.memory.extra_flag_3 = p.memory.extra_flag_4 = p.memory.extra_flag_5 = true;
  p.concurrency.queue_timeout_ms = 5000;
  p.concurrency.enabled = true;
  p.termination.extra_ms = 5000;
  // Twice the wall time limit of the block, so 30000 gives 60000.
  p.termination.runaway_limit_ms = saturating_double(block.wall_time_limit_ms);
  p.termination.hard_termination_enabled = true;
  p.termination.extra_flag = true;
  return p;
}

TenantPolicy ServerTenantPolicyResolver::create_policy_from_development_defaults(std::string_view tenant_id) const {
  TenantPolicy p = from_block(tenant_id, config_.development_defaults);
  p.memory.pressure_threshold_percent = 90;
  p.memory.extra_flag_1 = false;
  p.memory.extra_flag_2 = false;
  p.memory.monitoring_enabled = false;
  p.memory.extra_u32 = 50;
  p.memory.extra_flag_3 = p.memory.extra_flag_4 = p.memory.extra_flag_5 = false;
  p.concurrency.queue_timeout_ms = 30000;
  p.concurrency.enabled = false;
  p.termination.extra_ms = 10000;
  p.termination.runaway_limit_ms = 0;
  p.termination.hard_termination_enabled = false;
  p.termination.extra_flag = false;
  return p;
}

// The tests ask whether a value is present, not whether it is non-zero, so an explicit 0 replaces
// the base value too. Absent values leave the base policy as it was.
void ServerTenantPolicyResolver::apply_override(TenantPolicy& policy, const config::TenantPolicyOverride& o,
                                                std::string_view tenant_id) {
  if (o.wall_time_limit_ms) policy.termination.wall_time_limit_ms = *o.wall_time_limit_ms;
  if (o.cpu_time_limit_ms) policy.termination.cpu_time_limit_ms = *o.cpu_time_limit_ms;
  if (o.max_queue_size) policy.concurrency.max_queue_size = saturate_u32(*o.max_queue_size);
  if (o.memory_limit_mb) policy.memory.limit_mb = saturate_u32(*o.memory_limit_mb);
  if (o.memory_extra_u64) policy.memory.extra_u64 = *o.memory_extra_u64;
  if (o.max_concurrent_requests) {
    policy.concurrency.max_concurrent_requests = saturate_u32(*o.max_concurrent_requests);
  }
  if (o.requests_per_second) policy.concurrency.requests_per_second = *o.requests_per_second;
  if (o.burst_size) policy.concurrency.burst_size = *o.burst_size;
  logger()->debug("Applied overrides for tenant: {}", tenant_id);
}

common::async::Task<TenantPolicy> ServerTenantPolicyResolver::resolve_policy(std::string tenant_id) const {
  OverrideCache* cache = override_cache_.get();
  {
    // The read guard lives only in this block. It must be gone before the write lock is requested
    // below, or the task would wait for its own read lock.
    auto read = co_await cache->lock.read();
    auto hit = cache->policies.find(tenant_id);
    if (hit != cache->policies.end()) {
      logger()->debug("Using cached policy override for tenant: {}", tenant_id);
      // The result is handed over while the guard is still alive, because the iterator points into
      // the guarded map.
      co_return hit->second;
    }
  }

  // A configured override bypasses the strategy: the base block follows is_development_ alone,
  // even when the strategy names Production or Development.
  if (auto o = config_.overrides.find(tenant_id); o != config_.overrides.end()) {
    TenantPolicy policy = is_development_ ? create_policy_from_development_defaults(tenant_id)
                                          : create_policy_from_production_defaults(tenant_id);
    apply_override(policy, o->second, tenant_id);
    {
      // The policy is built before the lock is taken, so two tasks that both missed may both get
      // here. They computed the same policy from the same configuration, so the second assignment
      // changes nothing.
      auto write = co_await cache->lock.write();
      cache->policies.insert_or_assign(tenant_id, policy);
    }
    logger()->info("Applied policy override for tenant: {}", tenant_id);
    co_return policy;
  }

  bool development = is_development_;
  // The cases are positions in the strategy variant, so reordering its alternatives would silently
  // change which block is chosen. Automatic and Custom keep the value of is_development_.
  switch (config_.strategy.value.index()) {
    case 1: development = false; break;  // Production
    case 2: development = true; break;   // Development
    case 3: {                            // Custom: no remote resolver yet
      const auto& custom = std::get<config::PolicyResolutionStrategy::Custom>(config_.strategy.value);
      logger()->warn("Custom policy resolver not yet implemented for endpoint: {}", custom.endpoint);
      logger()->warn("Using timeout: {}ms, falling back to automatic resolution", custom.timeout_ms);
      break;
    }
    default: break;  // Automatic
  }
  TenantPolicy policy = development ? create_policy_from_development_defaults(tenant_id)
                                    : create_policy_from_production_defaults(tenant_id);
  // The check comes first because the strategy's debug text would otherwise be built as an
  // argument even when debug logging is off.
  if (logger()->should_log(spdlog::level::debug)) {
    logger()->debug("Resolved policy for tenant {} using strategy: {}", tenant_id, config_.strategy.debug());
  }
  co_return policy;
}

common::async::Task<std::size_t> ServerTenantPolicyResolver::cached_overrides() const {
  // The size is read under the lock because a concurrent insert may be changing the map.
  auto read = co_await override_cache_->lock.read();
  co_return override_cache_->policies.size();
}

}  // namespace site::policy_resolver
