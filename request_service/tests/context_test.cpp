/*
 * Tests how a ContextBuilder turns a credential, a named tenant or the development choice into a
 * request context, and what it reports when something is lacking. The fixture keeps the
 * environment switch unset and shares one platform bundle, manifest and credential store; full()
 * hands them to a builder, so a case varies little more than the authorization text. The remaining
 * tests cover reading the store from the environment, request ids drawn on several threads, and
 * the redaction of secrets in the log line.
 */
#include "request_service/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/storage_test_util.hpp"
#include "site/manifest.hpp"

namespace request_service::context {
namespace {

using site::error::ServerErrorKind;
using platform::tenant::TenantLimits;

// The switch variable, unset for the test unless a case sets it.
platform::storage::testing::EnvGuard environment(const char* value) {
  return {"BRISENDAL_ENVIRONMENT", value ? std::optional<std::string>(value) : std::nullopt};
}

class ContextBuilderTest : public ::testing::Test {
 protected:
  // Gives a builder that lacks nothing, so a refusal in a test can come only from the
  // authorization text or from what the test changes afterwards.
  ContextBuilder full(std::string authorization) {
    ContextBuilder b;
    b.authorization(std::move(authorization)).platform_services(platform_).manifest(manifest_).credentials(store_);
    return b;
  }

  platform::storage::testing::EnvGuard env_ = environment(nullptr);
  platform::platform::PlatformServices::Ptr platform_ = std::make_shared<platform::platform::PlatformServices>();
  std::shared_ptr<const site::manifest::Manifest> manifest_ = std::make_shared<site::manifest::Manifest>();
  // The list holds an empty string on purpose: an empty token must be refused even when listed.
  // "premium_x" is accepted but appears only in the first list; "gold" is in both and so is the
  // premium one.
  std::shared_ptr<const CredentialStore> store_ =
      std::make_shared<CredentialStore>(std::vector<std::string>{"abc", "premium_x", "gold", ""},
                                        std::vector<std::string>{"gold"});
};

TEST_F(ContextBuilderTest, CredentialTable) {
  struct Case {
    std::string authorization;
    std::optional<std::string> tenant;  // nullopt: refused
  };
  // Both accepted rows expect the same tenant, so the id depends on the token and not on the
  // scheme. The refused rows show that scheme and token are matched exactly, including letter case
  // and blanks.
  const std::vector<Case> cases = {
      {"Bearer abc", "tenant-ba7816bf8f01cfea"},
      {"ApiKey abc", "tenant-ba7816bf8f01cfea"},
      {"bearer abc", std::nullopt},
      {"apikey abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"", std::nullopt},
      {"Bearer  abc", std::nullopt},  // the token begins with a blank
      {"Bearer ABC", std::nullopt},
      {"Bearer abcd", std::nullopt},
      {"Bearer ", std::nullopt},  // an empty token is never accepted
      {"Bearer premium_y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = full(c.authorization).build();
    if (c.tenant) {
      ASSERT_TRUE(r) << c.authorization;
      EXPECT_EQ(r->tenant_context.tenant_id, *c.tenant);
      EXPECT_EQ(r->runtime_context.tenant_id, *c.tenant);
      EXPECT_EQ(r->tenant_context.environment, "production");
      // The display name carries only the first 12 characters of the id: "tenant-ba7816bf8f01cfea"
      // is cut to "tenant-ba781".
      EXPECT_EQ(r->tenant_context.metadata.display_name, "Tenant tenant-ba781");
    } else {
      // Stops the test if the context was built after all, because the next lines read the error.
      ASSERT_FALSE(r) << c.authorization;
      EXPECT_EQ(r.error().kind(), ServerErrorKind::AuthenticationFailed) << c.authorization;
      EXPECT_EQ(r.error().status(), 401);
    }
  }
}

// Having no store and having a store without entries must end alike: a well-formed credential is
// refused, not waved through.
TEST_F(ContextBuilderTest, NothingIsAcceptedWithoutAStore) {
  ContextBuilder b;
  b.authorization("Bearer abc").platform_services(platform_).manifest(manifest_);
  auto r = b.build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServerErrorKind::AuthenticationFailed);
  auto empty = std::make_shared<CredentialStore>();
  // This second credentials() call replaces the store that full() had set, which would have
  // accepted the token.
  EXPECT_FALSE(full("Bearer abc").credentials(empty).build());
}

// A token whose text says "premium" gets the basic plan, since it is missing from the premium
// list; "gold" gets the premium plan because it is on it. Limits and plan flags follow the same
// decision.
TEST_F(ContextBuilderTest, PlanComesFromTheStoreNotTheTokenText) {
  auto self_declared = full("Bearer premium_x").build();
  ASSERT_TRUE(self_declared);
  EXPECT_EQ(self_declared->tenant_context.metadata.plan, "basic");
  EXPECT_EQ(self_declared->tenant_context.limits, TenantLimits::default_production());
  EXPECT_EQ(self_declared->tenant_context.plan_flags, (platform::tenant::PlanFlags{true, true, false, false}));

  auto configured = full("ApiKey gold").build();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->tenant_context.metadata.plan, "premium");
  EXPECT_EQ(configured->tenant_context.limits, TenantLimits::premium());
  // This is 5 × 1024 × 1024 × 1024, which does not fit in 32 bits, so the field and the literal
  // must be wider.
  EXPECT_EQ(configured->tenant_context.limits.byte_limit_4, 5368709120ULL);
  EXPECT_EQ(configured->tenant_context.plan_flags, (platform::tenant::PlanFlags{true, true, true, true}));
}

// The switch must equal "development" to the letter: another case, a trailing blank, an empty
// value and an unset variable leave it off.
TEST_F(ContextBuilderTest, DevelopmentSwitch) {
  struct Case {
    const char* value;
    bool development;
  };
  for (const Case c : {Case{"development", true}, Case{"Development", false}, Case{"development ", false},
                       Case{"DEVELOPMENT", false}, Case{"", false}, Case{nullptr, false}}) {
    // Declared inside the loop so that the guard covers one case and is gone before the next one
    // sets its value.
    auto env = environment(c.value);
    EXPECT_EQ(development_tenant_selected(), c.development) << (c.value ? c.value : "(unset)");
    // The builder never reads the switch itself: only the caller's answer counts.
    auto r = full("Bearer nope").build();
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().kind(), ServerErrorKind::AuthenticationFailed);
  }
  ContextBuilder b;
  auto dev = b.use_development_tenant(true).platform_services(platform_).manifest(manifest_).build();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->tenant_context.tenant_id, "dev-tenant-001");
  EXPECT_EQ(dev->tenant_context.storage_prefix, "tenants/dev-tenant-001/uploads/development/");
  // The development choice wins over the credential: "nope" is refused elsewhere in this test but
  // does no harm here.
  auto development_despite_credential = full("Bearer nope").use_development_tenant(true).build();
  ASSERT_TRUE(development_despite_credential);
  EXPECT_EQ(development_despite_credential->tenant_context.tenant_id, "dev-tenant-001");
}

TEST_F(ContextBuilderTest, ChecksRunInOrder) {
  {  // a refused credential wins over the missing services and manifest
    ContextBuilder b;
    // Credential, services and manifest are lacking at once, so the kind of error shows which
    // check comes first.
    auto r = b.authorization("Bearer x").build();
    EXPECT_EQ(r.error().kind(), ServerErrorKind::AuthenticationFailed);
  }
  {
    ContextBuilder b;
    // With neither a credential, a named tenant nor the development choice, the builder refuses
    // and does not fall back to a default tenant.
    auto r = b.platform_services(platform_).manifest(manifest_).build();
    EXPECT_EQ(r.error().to_string(), "Authentication failed");
  }
  {
    ContextBuilder b;
    // This case and the next leave out one part each. They fix the message for that part, not the
    // order between the two checks.
    auto r = b.use_development_tenant(true).manifest(manifest_).build();
    EXPECT_EQ(r.error().to_string(), "Internal server error: Platform services not configured");
  }
  {
    ContextBuilder b;
    auto r = b.use_development_tenant(true).platform_services(platform_).build();
    EXPECT_EQ(r.error().to_string(), "Manifest not found: No manifest provided");
  }
}

// A tenant named by the caller needs no credential. It gets the plan "production" with the default
// production limits, and the request fields left unset fall back to "/", "GET" and no headers.
TEST_F(ContextBuilderTest, NamedTenantAndDefaults) {
  ContextBuilder b;
  auto r = b.tenant_id("acme").deployment_id("/srv/acme").platform_services(platform_).manifest(manifest_).build();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tenant_context.tenant_id, "acme");
  EXPECT_EQ(r->tenant_context.deployment_path, "/srv/acme");
  EXPECT_EQ(r->tenant_context.metadata.display_name, "Tenant acme");
  EXPECT_EQ(r->tenant_context.metadata.plan, "production");
  EXPECT_EQ(r->tenant_context.limits, TenantLimits::default_production());
  EXPECT_EQ(r->metadata.path, "/");
  EXPECT_EQ(r->metadata.method, "GET");
  EXPECT_TRUE(r->metadata.headers.empty());
  // Only the prefix can be checked on a generated id, while an id given by the caller, as "r-1"
  // below, is kept as it is.
  EXPECT_TRUE(r->request_id.starts_with("req-"));
  EXPECT_EQ(r->platform_services, platform_);
  EXPECT_EQ(r->manifest, manifest_);

  ContextBuilder given;
  auto g = given.use_development_tenant(true).platform_services(platform_).manifest(manifest_).request_id("r-1").build();
  EXPECT_EQ(g->request_id, "r-1");
}

TEST(CredentialStoreSetting, ReadFromTheEnvironment) {
  // The doubled comma makes an empty item between two tokens; it must not turn the empty string
  // into an accepted credential.
  platform::storage::testing::EnvGuard accepted(k_accepted_credentials_env.data(), "tok-a,,tok-b");
  platform::config::PlatformSettings settings;
  settings.premium_credentials = {"tok-b"};
  auto store = CredentialStore::from_env(settings);
  EXPECT_TRUE(store.accepts("tok-a"));
  EXPECT_TRUE(store.accepts("tok-b"));
  EXPECT_FALSE(store.accepts(""));
  // The unsplit text is refused, which shows that the value was cut at its commas.
  EXPECT_FALSE(store.accepts("tok-a,,tok-b"));
  EXPECT_TRUE(store.premium().contains("tok-b"));
  EXPECT_FALSE(store.premium().contains("tok-a"));

  // Overrides the same variable while the first guard is still alive; guards end in reverse order,
  // so the first one is undone last. Being on the premium list does not make "tok-b" accepted by
  // itself.
  platform::storage::testing::EnvGuard unset(k_accepted_credentials_env.data(), std::nullopt);
  EXPECT_FALSE(CredentialStore::from_env(settings).accepts("tok-b"));
}

TEST(RequestId, UniqueUnderConcurrency) {
  constexpr int k_threads = 8;
  constexpr int k_each = 2000;
  // Sized before the threads start, so the outer vector never moves under them. Each thread
  // appends to its own element, and no lock is needed.
  std::vector<std::vector<std::string>> ids(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < k_each; ++i) ids[t].push_back(next_request_id());
    });
  }
  for (auto& th : threads) th.join();
  // A set drops duplicates, so its size reaches 8 × 2000 = 16000 only if no id came twice.
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(k_threads * k_each));
}

TEST(RequestMetadataLog, CredentialsAndCookiesRedacted) {
  RequestMetadata m;
  m.method = "POST";
  m.path = "/login";
  m.client_ip = "10.0.0.1";
  // Three headers carry secrets and one does not. The line must lose the secret values yet keep
  // "accept", the method, the path and the client address, so leaving out the headers altogether
  // would fail too.
  m.headers = {{"authorization", "Bearer s3cret"}, {"cookie", "sid=t0ken"}, {"accept", "text/html"},
               {"proxy-authorization", "Basic cHc="}};
  std::string line = m.to_log_string();
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
  EXPECT_EQ(line.find("cHc="), std::string::npos) << line;
  EXPECT_NE(line.find("accept: text/html"), std::string::npos) << line;
  EXPECT_NE(line.find("POST /login"), std::string::npos) << line;
  EXPECT_NE(line.find("10.0.0.1"), std::string::npos) << line;
}

}  // namespace
}  // namespace request_service::context
