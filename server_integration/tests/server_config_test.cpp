// ServerConfig: defaults, deep copies of nested storage backends, bundle paths.
#include <gtest/gtest.h>

#include "server_integration/config.hpp"

namespace {

using namespace server_integration::config;
using std::chrono::seconds;

// Pins the value of each default listed here, so a deliberate change of a default has to be made
// in this test too.
TEST(ServerConfig, DefaultsMatchTheDocumentedValues) {
  const ServerConfig c;
  // ASSERT rather than EXPECT: with another backend the std::get below would throw, so the test
  // stops here instead.
  ASSERT_TRUE(std::holds_alternative<StorageBackend::Local>(c.storage.value));
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(std::get<StorageBackend::Local>(c.storage.value), (StorageBackend::Local{".brisendal", false}));
  EXPECT_TRUE(c.cache_enabled);
  EXPECT_EQ(c.cache_ttl, seconds(3600));
  EXPECT_TRUE(c.compression_enabled);
  EXPECT_EQ(c.idle_timeout, seconds(300));
  EXPECT_EQ(c.max_connections, 100u);
  EXPECT_FALSE(c.cdn_base_url);
  EXPECT_FALSE(c.development_mode);
  EXPECT_FALSE(c.metrics_enabled);
  EXPECT_FALSE(c.request_logging);
  EXPECT_FALSE(c.console_output);
  // Must hold before the next line dereferences the optional.
  ASSERT_TRUE(c.default_tenant_id);
  EXPECT_EQ(*c.default_tenant_id, "dev-tenant-001");
  EXPECT_TRUE(std::holds_alternative<PolicyResolutionStrategy::Automatic>(c.tenant_policy.strategy.value));
  EXPECT_TRUE(c.tenant_policy.overrides.empty());
  // Whole blocks are compared here; the next test pins the numbers inside them.
  EXPECT_EQ(c.tenant_policy.production_defaults, PolicyDefaults::production());
  EXPECT_EQ(c.tenant_policy.development_defaults, PolicyDefaults::development());
  EXPECT_EQ(c.worker_ttl, seconds(60));
  EXPECT_EQ(c.max_workers, 10u);
  // These server-wide limits are separate from the policy blocks: the request timeout is 5000 ms
  // here, while the production block's timeout_ms is 30000.
  EXPECT_EQ(c.memory_limit_mb, 128u);
  EXPECT_EQ(c.request_timeout_ms, 5000u);
  EXPECT_TRUE(c.snapshot_enabled);

  EXPECT_EQ(c.security.allowed_origins, std::vector<std::string>{"*"});
  EXPECT_TRUE(c.security.cors_enabled);
  EXPECT_FALSE(c.security.require_https);
  EXPECT_FALSE(c.security.trusted_proxy_header);
  EXPECT_FALSE(c.security.connection_limits);
}

TEST(ServerConfig, DefaultBlocksHoldTheProductionAndDevelopmentValues) {
  const PolicyDefaults p = PolicyDefaults::production();
  const PolicyDefaults d = PolicyDefaults::development();
  // The numbers pair with the fields by position, so both lists must keep the same order. The wall
  // time limit lies 5000 ms above the CPU limit in both blocks.
  EXPECT_EQ((std::array<std::uint64_t, 7>{p.timeout_ms, p.wall_time_limit_ms, p.cpu_time_limit_ms, p.max_queue_size,
                                          p.memory_limit_mb, p.memory_extra_u64, p.max_concurrent_requests}),
            (std::array<std::uint64_t, 7>{30000, 35000, 30000, 100, 128, 300, 1}));
  EXPECT_EQ(p.requests_per_second, 20u);
  EXPECT_EQ(p.burst_size, 40u);
  // Development raises every number in this list except memory_extra_u64, which falls from 300 to
  // 30.
  EXPECT_EQ((std::array<std::uint64_t, 7>{d.timeout_ms, d.wall_time_limit_ms, d.cpu_time_limit_ms, d.max_queue_size,
                                          d.memory_limit_mb, d.memory_extra_u64, d.max_concurrent_requests}),
            (std::array<std::uint64_t, 7>{300000, 305000, 300000, 1000, 512, 30, 10}));
  EXPECT_EQ(d.requests_per_second, 100u);
  EXPECT_EQ(d.burst_size, 200u);
}

// Puts a Hybrid inside a Hybrid, edits a leaf two levels down in the copy and checks that the
// source keeps its own. If copying a Box shared its content, the source would read "/changed" as
// well.
TEST(ServerConfig, CopyOfNestedHybridIsDeep) {
  StorageBackend inner{StorageBackend::Hybrid{Box<StorageBackend>({StorageBackend::Local{"/a", false}}),
                                              Box<StorageBackend>({StorageBackend::S3{"b", "r", "p", 1, 2}})}};
  ServerConfig source;
  // `inner` becomes the primary, so the "/a" leaf is reached by following primary twice.
  source.storage = StorageBackend{StorageBackend::Hybrid{Box<StorageBackend>(inner),
                                                         Box<StorageBackend>({StorageBackend::Local{"/f", true}})}};
  source.tenant_policy.overrides["t"].memory_limit_mb = 64;

  ServerConfig copy = source;
  // Equality has to look through the boxes at their contents for this to hold, since a deep copy
  // owns different boxes.
  EXPECT_EQ(copy, source);
  auto& outer = std::get<StorageBackend::Hybrid>(copy.storage.value);
  auto& nested = std::get<StorageBackend::Hybrid>(outer.primary->value);
  std::get<StorageBackend::Local>(nested.primary->value).path = "/changed";
  // A second edit, in the overrides map, checks that its entries are copied as well.
  copy.tenant_policy.overrides["t"].memory_limit_mb = 1;

  const auto& src_outer = std::get<StorageBackend::Hybrid>(source.storage.value);
  const auto& src_nested = std::get<StorageBackend::Hybrid>(src_outer.primary->value);
  EXPECT_EQ(std::get<StorageBackend::Local>(src_nested.primary->value).path, "/a");
  EXPECT_EQ(source.tenant_policy.overrides["t"].memory_limit_mb, 64u);
  // Shows that comparison notices the edits; either one alone is enough to make the two configs
  // differ.
  EXPECT_NE(copy, source);
}

// Only a Local backend puts its directory in front of the file name. The hybrid gives a bare name
// although its primary is that same Local backend, so bundle_path does not look inside it.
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

// Pins the exact debug text: a default-made strategy is Automatic, plain strategies print just
// their name, and Custom lists its fields with the endpoint in quotes.
TEST(ServerConfig, StrategyDebugForms) {
  EXPECT_EQ(PolicyResolutionStrategy{}.debug(), "Automatic");
  EXPECT_EQ(PolicyResolutionStrategy{PolicyResolutionStrategy::Development{}}.debug(), "Development");
  EXPECT_EQ((PolicyResolutionStrategy{PolicyResolutionStrategy::Custom{"http://p", 250, 60}}.debug()),
            "Custom { endpoint: \"http://p\", timeout_ms: 250, cache_ttl_seconds: 60 }");
}

}  // namespace
