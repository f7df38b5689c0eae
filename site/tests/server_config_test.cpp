// ServerConfig: the defaults a server acts on, deep copies of nested storage backends, bundle paths.
#include <gtest/gtest.h>

#include "site/config.hpp"

namespace {

using namespace site::config;
using std::chrono::seconds;

// Only the defaults a server started without settings acts on: where its files come from, which
// policy block an unknown tenant gets, whether forwarded headers are believed, and the runtime's
// base limits. The values of the policy blocks themselves are checked through the policies they
// resolve to (policy_resolver_test); the carried settings change nothing and are not restated.
TEST(ServerConfig, DefaultsAServerActsOn) {
  const ServerConfig c;
  EXPECT_EQ(c.storage, (StorageBackend{StorageBackend::Local{".brisendal", false}}));
  EXPECT_EQ(bundle_path(c.storage, "server.js"), ".brisendal/server.js");
  // An unknown tenant gets the production block: no development mode, no overrides.
  EXPECT_FALSE(c.development_mode);
  EXPECT_TRUE(std::holds_alternative<PolicyResolutionStrategy::Automatic>(c.tenant_policy.strategy.value));
  EXPECT_TRUE(c.tenant_policy.overrides.empty());
  // Client addresses come from the connection unless a proxy header is named.
  EXPECT_FALSE(c.security.trusted_proxy_header);
  EXPECT_EQ(c.worker_ttl, seconds(60));
  EXPECT_EQ(c.max_workers, 10u);
  EXPECT_EQ(c.memory_limit_mb, 128u);
  EXPECT_EQ(c.request_timeout_ms, 5000u);
}

TEST(ServerConfig, CopyOfNestedHybridIsDeep) {
  StorageBackend inner{StorageBackend::Hybrid{Box<StorageBackend>({StorageBackend::Local{"/a", false}}),
                                              Box<StorageBackend>({StorageBackend::S3{"b", "r", "p", 1, 2}})}};
  ServerConfig source;
  source.storage = StorageBackend{StorageBackend::Hybrid{Box<StorageBackend>(inner),
                                                         Box<StorageBackend>({StorageBackend::Local{"/f", true}})}};
  source.tenant_policy.overrides["t"].memory_limit_mb = 64;

  ServerConfig copy = source;
  EXPECT_EQ(copy, source);
  auto& outer = std::get<StorageBackend::Hybrid>(copy.storage.value);
  auto& nested = std::get<StorageBackend::Hybrid>(outer.primary->value);
  std::get<StorageBackend::Local>(nested.primary->value).path = "/changed";
  copy.tenant_policy.overrides["t"].memory_limit_mb = 1;

  const auto& src_outer = std::get<StorageBackend::Hybrid>(source.storage.value);
  const auto& src_nested = std::get<StorageBackend::Hybrid>(src_outer.primary->value);
  EXPECT_EQ(std::get<StorageBackend::Local>(src_nested.primary->value).path, "/a");
  EXPECT_EQ(source.tenant_policy.overrides["t"].memory_limit_mb, 64u);
  EXPECT_NE(copy, source);
}

TEST(ServerConfig, BundlePathsLieInTheLocalDirectoryElseAreBareNames) {
  const StorageBackend local{StorageBackend::Local{"/srv/build", false}};
  const StorageBackend s3{StorageBackend::S3{"bucket", "eu", std::nullopt, 0, 0}};
  const StorageBackend hybrid{
      StorageBackend::Hybrid{Box<StorageBackend>(local), Box<StorageBackend>(s3)}};
  EXPECT_EQ(bundle_path(local, "server.js"), "/srv/build/server.js");
  EXPECT_EQ(bundle_path(local, "functions.js"), "/srv/build/functions.js");
  EXPECT_EQ(bundle_path(s3, "server.js"), "server.js");
  EXPECT_EQ(bundle_path(hybrid, "functions.js"), "functions.js");
}

TEST(ServerConfig, StrategyDebugForms) {
  EXPECT_EQ(PolicyResolutionStrategy{}.debug(), "Automatic");
  EXPECT_EQ(PolicyResolutionStrategy{PolicyResolutionStrategy::Development{}}.debug(), "Development");
  EXPECT_EQ((PolicyResolutionStrategy{PolicyResolutionStrategy::Custom{"http://p", 250, 60}}.debug()),
            "Custom { endpoint: \"http://p\", timeout_ms: 250, cache_ttl_seconds: 60 }");
}

}  // namespace
