/*
 * Checks how a tenant's context is put together: its storage prefix, limits, plan flags and
 * metadata. Contexts come from fixed development values, from explicit production arguments or
 * from an API key, and the plan limits they carry are compared with the named TenantLimits sets.
 * For an API key the tenant id follows from the key alone, while the plan depends on the list of
 * premium credentials passed beside it.
 */
#include "platform/tenant.hpp"

#include <gtest/gtest.h>

namespace platform::tenant {
namespace {

TEST(TenantContext, DevelopmentAndProductionContexts) {
  TenantContext dev = TenantContext::development();
  EXPECT_EQ(dev.tenant_id, "dev-tenant-001");
  EXPECT_EQ(dev.deployment_id, "dev-deployment");
  EXPECT_EQ(dev.environment, "development");
  EXPECT_EQ(dev.storage_prefix, "tenants/dev-tenant-001/uploads/development/");
  EXPECT_FALSE(dev.deployment_path.has_value());
  EXPECT_EQ(dev.limits, TenantLimits::development());
  EXPECT_FALSE(dev.limits.max_collections.has_value());
  EXPECT_EQ(dev.plan_flags, (PlanFlags{true, true, true, true}));
  EXPECT_EQ(dev.metadata.display_name, "Development Tenant");
  EXPECT_EQ(dev.metadata.plan, "development");
  EXPECT_GT(dev.metadata.created_at, 1600000000u);

  // The alternating flags differ from the sets that API keys receive, so they show that the
  // caller's own values are kept.
  TenantContext prod = TenantContext::production("acme", TenantLimits::free_tier(), {true, false, true, false},
                                                 TenantMetadata{"Acme", "production", 1, 2});
  EXPECT_EQ(prod.storage_prefix, "tenants/acme/uploads/production/");
  EXPECT_EQ(prod.deployment_id, "latest");
  EXPECT_EQ(prod.environment, "production");
  EXPECT_FALSE(prod.deployment_path.has_value());
  EXPECT_EQ(prod.plan_flags, (PlanFlags{true, false, true, false}));

  // Naming a build path fills deployment_path and nothing else: the deployment id stays "latest"
  // and the prefix is the same as without it.
  TenantContext dep = TenantContext::production_with_deployment("acme", "/srv/build", TenantLimits::free_tier(),
                                                                {}, TenantMetadata{});
  EXPECT_EQ(dep.deployment_id, "latest");
  EXPECT_EQ(dep.deployment_path, std::optional<std::string>("/srv/build"));
  EXPECT_EQ(dep.storage_prefix, "tenants/acme/uploads/production/");
}

// The published plan limits that requests run into: what the free tier (also the preview's
// "basic" plan) accepts for uploads and time-to-live, that development has no caps on counts,
// and that premium only raises limits. Their effects are tested with the stores.
TEST(TenantLimits, PlansDifferWhereRequestsNoticeIt) {
  TenantLimits free = TenantLimits::free_tier();
  EXPECT_EQ(free, TenantLimits::default_production());
  EXPECT_EQ(free.max_collections, 10u);
  EXPECT_EQ(free.allowed_content_types,
            (std::vector<std::string>{"image/jpeg", "image/png", "image/gif", "image/webp", "application/pdf"}));
  // Seven days in seconds; the file size below is 10 MiB.
  EXPECT_EQ(free.max_ttl_seconds, 604800u);
  EXPECT_EQ(free.max_file_size, 10485760u);

  TenantLimits dev = TenantLimits::development();
  // An optional counts as true once it holds a value, even 0, so this line fails if any of the
  // four is set.
  EXPECT_FALSE(dev.optional_limit_1 || dev.optional_limit_2 || dev.max_collections || dev.optional_limit_4);
  EXPECT_TRUE(dev.allowed_content_types.empty());

  TenantLimits prem = TenantLimits::premium();
  EXPECT_TRUE(prem.allowed_content_types.empty());
  // An empty optional compares as less than any number, so premium must hold a real count above 10
  // here, not just lack a cap.
  EXPECT_GT(prem.max_collections, free.max_collections);
  EXPECT_GE(prem.max_file_size, free.max_file_size);
  EXPECT_GE(prem.byte_limit_4, free.byte_limit_4);
}

TEST(TenantContext, FromApiKeyDerivesTenantAndTakesPlanFromServerList) {
  PremiumCredentials premium({"premium_a", "gold-key"});
  struct Case {
    std::string credential;
    std::string plan;
  };
  const std::vector<Case> cases = {
      {"premium_a", "premium"},  // listed
      {"gold-key", "premium"},   // listed without any prefix
      {"premium_b", "basic"},    // a prefix alone grants nothing
      {"basic_x", "basic"},
      {"x", "basic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credential);
    TenantContext ctx = TenantContext::from_api_key(c.credential, premium);
    // The prefix "tenant-" has 7 characters, and 16 hex digits follow.
    EXPECT_EQ(ctx.tenant_id.size(), 23u);
    EXPECT_EQ(ctx.tenant_id.rfind("tenant-", 0), 0u);
    // The second call passes no premium list and still gives the same id, so a change of plan does
    // not move a tenant to other data.
    EXPECT_EQ(ctx.tenant_id, TenantContext::from_api_key(c.credential).tenant_id);
    EXPECT_EQ(ctx.metadata.plan, c.plan);
    EXPECT_EQ(ctx.metadata.display_name, "Tenant " + ctx.tenant_id.substr(0, 12));
    // The two times lie one day apart, with a second of tolerance. The subtraction is unsigned, so
    // times in the wrong order would wrap to a huge number and fail as well.
    EXPECT_NEAR(static_cast<double>(ctx.metadata.updated_at - ctx.metadata.created_at), 86400.0, 1.0);
    EXPECT_EQ(ctx.environment, "production");
    if (c.plan == "premium") {
      EXPECT_EQ(ctx.limits, TenantLimits::premium());
      EXPECT_EQ(ctx.plan_flags, (PlanFlags{true, true, true, true}));
    } else {
      EXPECT_EQ(ctx.limits, TenantLimits::free_tier());
      EXPECT_EQ(ctx.plan_flags, (PlanFlags{true, true, false, false}));
    }
  }
  // sha256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(TenantContext::from_api_key("abc").tenant_id, "tenant-ba7816bf8f01cfea");
  EXPECT_NE(TenantContext::from_api_key("premium_a").tenant_id, TenantContext::from_api_key("premium_b").tenant_id);
  EXPECT_EQ(TenantContext::from_api_key("premium_a").metadata.plan, "basic");  // empty list by default
}

}  // namespace
}  // namespace platform::tenant
