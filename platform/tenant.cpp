/*
 * Produces the values that describe a tenant: limit tables, storage prefix and whole contexts. For
 * an API credential, a SHA-256 digest supplies the tenant id and a lookup among stored digests
 * picks the plan; limits, flags and metadata then pass through production, which adds the fixed
 * deployment and the prefix. There is no shared mutable state, and apart from the clock readings
 * the results depend on the arguments alone.
 */
#include "platform/tenant.hpp"

#include <algorithm>
#include <chrono>

#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/digest.hpp"

namespace platform::tenant {
namespace {

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::vector<std::uint8_t> d = common::digest::hash(common::digest::Algorithm::Sha256, text);
  std::array<std::uint8_t, 32> out{};
  // SHA-256 gives 32 bytes, which fill out exactly; the minimum keeps the copy in bounds for a
  // shorter vector, leaving zeros at the end.
  std::copy_n(d.begin(), std::min<std::size_t>(d.size(), out.size()), out.begin());
  return out;
}

}  // namespace

std::uint64_t current_timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a value near 2^64.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The optional limits stay unset and the content type list stays empty, so no type is excluded.
// The longest lifetime is 365 days and the largest file 100 MiB.
TenantLimits TenantLimits::development() {
  TenantLimits l;
  l.max_ttl_seconds = 31536000;
  l.u32_limit_1 = 0;
  l.byte_limit_1 = 16777216;
  l.byte_limit_2 = 16777216;
  l.max_file_size = 104857600;
  l.byte_limit_4 = 10737418240ULL;
  l.u32_limit_2 = 1000;
  return l;
}

// Also serves as default_production, so a change here reaches every non-premium API tenant.
// Lifetimes end at 604800 seconds, seven days, and files at 10 MiB.
TenantLimits TenantLimits::free_tier() {
  TenantLimits l;
  l.optional_limit_1 = 1000;
  l.optional_limit_2 = 10000;
  l.max_collections = 10;
  l.optional_limit_4 = 100;
  l.allowed_content_types = {"image/jpeg", "image/png", "image/gif", "image/webp", "application/pdf"};
  l.max_ttl_seconds = 604800;
  l.u32_limit_1 = 0;
  l.byte_limit_1 = 102400;
  l.byte_limit_2 = 102400;
  l.max_file_size = 10485760;
  l.byte_limit_4 = 104857600;
  l.u32_limit_2 = 10;
  return l;
}

// Leaves allowed_content_types empty, which lifts the free tier's restriction to five types.
TenantLimits TenantLimits::premium() {
  TenantLimits l;
  l.optional_limit_1 = 500000;
  l.optional_limit_2 = 10000000;
  l.max_collections = 500;
  l.optional_limit_4 = 50000;
  l.max_ttl_seconds = 31536000;
  l.u32_limit_1 = 0;
  l.byte_limit_1 = 16777216;
  l.byte_limit_2 = 16777216;
  l.max_file_size = 104857600;
  l.byte_limit_4 = 5368709120ULL;
  l.u32_limit_2 = 500;
  return l;
}

PremiumCredentials::PremiumCredentials(const std::vector<std::string>& credentials) {
  digests_.reserve(credentials.size());
  for (const std::string& c : credentials) {
    // Empty entries are dropped, so an empty credential cannot match one: {"a", "", "b"} stores
    // two digests.
    if (!c.empty()) digests_.push_back(sha256(c));
  }
}

bool PremiumCredentials::contains(std::string_view credential) const {
  std::array<std::uint8_t, 32> d = sha256(credential);
  bool found = false;
  for (const auto& stored : digests_) {
    // Accumulates instead of returning at the first match, so the time taken does not show which
    // entry matched. An empty list gives false.
    found |= CRYPTO_memcmp(stored.data(), d.data(), d.size()) == 0;
  }
  return found;
}

// For "acme" and "production" this gives "tenants/acme/uploads/production/". The closing slash
// keeps an environment named "production2" outside that prefix.
std::string storage_prefix_for(std::string_view tenant_id, std::string_view environment) {
  std::string out = "tenants/";
  out += tenant_id;
  out += "/uploads/";
  out += environment;
  out += "/";
  return out;
}

TenantContext TenantContext::development() {
  TenantContext c;
  c.tenant_id = "dev-tenant-001";
  c.deployment_id = "dev-deployment";
  c.environment = "development";
  // Needs the id and the environment, so both are set first.
  c.storage_prefix = storage_prefix_for(c.tenant_id, c.environment);
  c.limits = TenantLimits::development();
  c.plan_flags = {true, true, true, true};
  c.metadata.display_name = "Development Tenant";
  c.metadata.plan = "development";
  c.metadata.created_at = current_timestamp();
  c.metadata.updated_at = current_timestamp();
  return c;
}

TenantContext TenantContext::production(std::string tenant_id, TenantLimits limits, PlanFlags plan_flags,
                                        TenantMetadata metadata) {
  TenantContext c;
  c.tenant_id = std::move(tenant_id);
  c.deployment_id = "latest";
  c.environment = "production";
  // Uses c.tenant_id because the parameter has already been moved from.
  c.storage_prefix = storage_prefix_for(c.tenant_id, c.environment);
  c.limits = std::move(limits);
  c.metadata = std::move(metadata);
  c.plan_flags = plan_flags;
  return c;
}

// Differs from production in deployment_path alone; deployment_id stays "latest".
TenantContext TenantContext::production_with_deployment(std::string tenant_id, std::string deployment,
                                                        TenantLimits limits, PlanFlags plan_flags,
                                                        TenantMetadata metadata) {
  TenantContext c = production(std::move(tenant_id), std::move(limits), plan_flags, std::move(metadata));
  c.deployment_path = std::move(deployment);
  return c;
}

TenantContext TenantContext::from_api_key(std::string_view credential, const PremiumCredentials& premium) {
  std::array<std::uint8_t, 32> digest = sha256(credential);
  // Eight digest bytes become 16 hex digits, so the id has 23 characters. The same credential
  // leads to the same id, and with it the same storage prefix, on every call.
  std::string tenant_id = "tenant-" + common::hex::encode(std::span<const std::uint8_t>(digest.data(), 8));
  bool is_premium = premium.contains(credential);
  TenantMetadata meta;
  // Twelve characters are "tenant-" and the first five hex digits, as in "Tenant tenant-0a1b2".
  meta.display_name = "Tenant " + tenant_id.substr(0, 12);
  meta.plan = is_premium ? "premium" : "basic";
  meta.updated_at = current_timestamp();
  std::uint64_t created = current_timestamp();
  // Dates the creation one day (86400 seconds) before now; the test stops the subtraction from
  // wrapping when the clock reads less than a day.
  meta.created_at = created >= 86400 ? created - 86400 : 0;
  TenantLimits limits = is_premium ? TenantLimits::premium() : TenantLimits::default_production();
  PlanFlags flags = is_premium ? PlanFlags{true, true, true, true} : PlanFlags{true, true, false, false};
  return production(std::move(tenant_id), std::move(limits), flags, std::move(meta));
}

}  // namespace platform::tenant
