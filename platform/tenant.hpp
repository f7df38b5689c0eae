// Tenant identity: TenantContext (id, deployment, environment, storage prefix, limits, metadata),
// the limit tables and the production context derived from an API credential. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tenant {

// Whole Unix seconds now; 0 when the system clock reads before 1970.
std::uint64_t current_timestamp();

struct TenantLimits {
  std::optional<std::uint64_t> optional_limit_1;
  std::optional<std::uint64_t> optional_limit_2;
  std::optional<std::uint64_t> max_collections;
  std::optional<std::uint64_t> optional_limit_4;
  std::vector<std::string> allowed_content_types;  // empty: every type allowed
  std::uint64_t max_ttl_seconds = 0;
  std::uint32_t u32_limit_1 = 0;
  std::uint64_t byte_limit_1 = 0;
  std::uint64_t byte_limit_2 = 0;
  std::uint64_t max_file_size = 0;
  std::uint64_t byte_limit_4 = 0;
  std::uint32_t u32_limit_2 = 0;

  static TenantLimits development();
  static TenantLimits free_tier();
  static TenantLimits default_production() { return free_tier(); }
  static TenantLimits premium();

  bool operator==(const TenantLimits&) const = default;
};

struct TenantMetadata {
  std::string display_name;
  std::string plan;  // "development", "production", "basic" or "premium"
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  bool operator==(const TenantMetadata&) const = default;
};

using PlanFlags = std::array<bool, 4>;

// The server-held list of credentials that carry the premium plan. Only digests are kept.
class PremiumCredentials {
 public:
  PremiumCredentials() = default;
  explicit PremiumCredentials(const std::vector<std::string>& credentials);
  // Constant-time comparison of the credential's digest against every stored digest.
  bool contains(std::string_view credential) const;
  bool empty() const { return digests_.empty(); }

 private:
  std::vector<std::array<std::uint8_t, 32>> digests_;
};

struct TenantContext {
  std::string tenant_id;
  std::string deployment_id;
  std::string environment;
  std::optional<std::string> deployment_path;
  std::string storage_prefix;  // "tenants/{id}/uploads/{environment}/"
  TenantLimits limits;
  TenantMetadata metadata;
  PlanFlags plan_flags{};

  // The fixed development tenant "dev-tenant-001".
  static TenantContext development();
  static TenantContext production(std::string tenant_id, TenantLimits limits, PlanFlags plan_flags,
                                  TenantMetadata metadata);
  static TenantContext production_with_deployment(std::string tenant_id, std::string deployment,
                                                  TenantLimits limits, PlanFlags plan_flags,
                                                  TenantMetadata metadata);
  // The production tenant named by an accepted API credential (scheme word already stripped).
  // The plan is premium only when the credential is in the server-held premium list; a
  // "premium_" prefix on its own grants nothing. Verifies nothing else: the caller decides
  // beforehand that the credential is accepted.
  static TenantContext from_api_key(std::string_view credential, const PremiumCredentials& premium = {});
};

// "tenants/" + tenant id + "/uploads/" + environment + "/".
std::string storage_prefix_for(std::string_view tenant_id, std::string_view environment);

}  // namespace platform::tenant
