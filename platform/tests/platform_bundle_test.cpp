// The platform service bundle's assembly on temporary project directories: layout, reuse of
// stored data, failures, log lines, and views for other tenants.
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.hpp"
#include "platform/platform.hpp"
#include "platform/tests/storage_test_util.hpp"

namespace platform::platform {
namespace {

using common::Json;
using storage::testing::run;
using storage::testing::EnvGuard;
using storage::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

PlatformConfig config_for(const std::filesystem::path& project) {
  PlatformConfig c;
  c.environment = "development";
  c.project_dir = project.string();
  return c;
}

config::PlatformSettings quiet_settings() {
  config::PlatformSettings s;
  s.metrics_enabled = false;
  return s;
}

error::PlatformResult<PlatformServices> create(PlatformConfig config,
                                               config::PlatformSettings settings = quiet_settings()) {
  return run(PlatformServices::create_with_settings(tenant::TenantContext::development(), std::move(settings),
                                                    std::move(config)));
}

TEST(PlatformBundle, SecondAssemblyOnTheSameProjectKeepsTheData) {
  TempDir project;
  std::string doc_id;
  {
    auto first = create(config_for(project.path()));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(run(first->kv_store->put("ns", "k", kv::Value::string("kept"))).ok());
    auto id = run(first->database->insert_one("notes", Json{{"title", "kept"}}));
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    doc_id = *id;
    storage::StorageMetadata m;
    m.content_type = "text/plain";
    ASSERT_TRUE(run(first->storage->put("docs/a.txt", storage::Bytes{'h', 'i'}, m)).ok());
  }
  auto second = create(config_for(project.path()));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  auto value = run(second->kv_store->get("ns", "k"));
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ((*value)->as_string(), "kept");
  auto doc = run(second->database->find_one("notes", Json{{"_id", doc_id}}));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ((**doc)["title"], "kept");
  auto object = run(second->storage->get("docs/a.txt"));
  ASSERT_TRUE(object.ok()) << object.error().to_string();
  EXPECT_EQ(object->data, (storage::Bytes{'h', 'i'}));
  EXPECT_EQ(object->metadata.content_type, "text/plain");
}

TEST(PlatformBundle, LayoutUnderTheProjectDirectory) {
  TempDir project;
  auto bundle = create(config_for(project.path()));
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  EXPECT_TRUE(std::filesystem::is_regular_file(project.path() / ".brisendal/dev.db"));
  EXPECT_TRUE(std::filesystem::is_directory(project.path() / ".brisendal/storage/.metadata"));
  EXPECT_EQ(bundle->tenant_id(), "dev-tenant-001");
  EXPECT_FALSE(bundle->metrics.has_value());
  EXPECT_EQ(bundle->storage->tenant_context().storage_prefix, "tenants/dev-tenant-001/uploads/development/");

  // A configured database file in a directory that does not exist yet: both directories are made.
  TempDir other;
  PlatformConfig c = config_for(other.path());
  c.database.path = (other.path() / "data/sub/app.db").string();
  auto elsewhere = create(c, config::PlatformSettings{});
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().to_string();
  EXPECT_TRUE(std::filesystem::is_regular_file(other.path() / "data/sub/app.db"));
  EXPECT_TRUE(std::filesystem::is_directory(other.path() / ".brisendal"));
  EXPECT_FALSE(std::filesystem::exists(other.path() / ".brisendal/dev.db"));
  EXPECT_TRUE(elsewhere->metrics.has_value());
}

TEST(PlatformBundle, AssemblyFailures) {
  TempDir project;
  std::ofstream(project.path() / "file") << "x";
  struct Case {
    const char* what;
    std::function<void(PlatformConfig&)> setup;
    std::string message_start;
  };
  const Case cases[] = {
      {"database file below a regular file",
       [&](PlatformConfig& c) { c.database.path = (project.path() / "file/sub/app.db").string(); }, "IO error: "},
      {"database path naming a directory",
       [&](PlatformConfig& c) { c.database.path = project.path().string(); }, "Database error: "},
      {"storage directory below a regular file",
       [&](PlatformConfig& c) {
         std::filesystem::create_directories(project.path() / "p/.brisendal");
         std::ofstream(project.path() / "p/.brisendal/storage") << "x";
         c.project_dir = (project.path() / "p").string();
       },
       "Storage error: Failed to create storage directory: "},
  };
  for (const auto& c : cases) {
    PlatformConfig config = config_for(project.path());
    c.setup(config);
    auto bundle = create(config);
    ASSERT_FALSE(bundle.ok()) << c.what;
    EXPECT_THAT(bundle.error().to_string(), StartsWith(c.message_start)) << c.what;
  }
}

TEST(PlatformBundle, StorageUrlBaseFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string url_start;
  };
  const Case cases[] = {
      {std::nullopt, "/api/storage/upload/"},
      {"", "/api/storage/upload/"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/api/storage/upload/"},
  };
  for (const auto& c : cases) {
    EnvGuard env("BRISENDAL_STORAGE_URL_BASE", c.value);
    TempDir project;
    auto bundle = create(config_for(project.path()));
    ASSERT_TRUE(bundle.ok());
    auto link = run(bundle->storage->generate_upload_url("a.txt", "text/plain", 10));
    ASSERT_TRUE(link.ok());
    EXPECT_THAT(link->url, StartsWith(c.url_start)) << c.value.value_or("(unset)");
  }
}

TEST(PlatformBundle, CreateLogsTheTenantOnceThenTheSteps) {
  TempDir project;
  common::log::CaptureGuard capture(spdlog::level::debug);
  auto bundle = run(PlatformServices::create(tenant::TenantContext::development(), config_for(project.path())));
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  std::vector<std::string> wanted = {
      "Creating platform services for tenant: dev-tenant-001",
      "Setting up development environment services",
      "Using development database at: " + (project.path() / ".brisendal/dev.db").string(),
      "Initializing LocalKvStore at: ",
      "Initializing LocalDatabase at: ",
  };
  std::size_t next = 0;
  for (const auto& line : capture.sink().messages()) {
    if (next < wanted.size() && line.starts_with(wanted[next])) ++next;
  }
  EXPECT_EQ(next, wanted.size()) << "missing or out of order: " << (next < wanted.size() ? wanted[next] : "");
  const auto& lines = capture.sink().messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(wanted[0]); }),
            1);
}

TEST(PlatformBundle, ViewsForOtherTenants) {
  TempDir project;
  auto created = create(config_for(project.path()));
  ASSERT_TRUE(created.ok());
  auto bundle = std::make_shared<const PlatformServices>(std::move(*created));

  auto same = run(PlatformServices::for_tenant(bundle, "dev-tenant-001"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), bundle.get());

  auto view = run(PlatformServices::for_tenant(bundle, "tenant-b"));
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ((*view)->tenant_id(), "tenant-b");
  EXPECT_EQ((*view)->kv_store->store(), bundle->kv_store->store());  // one pool for all tenants
  EXPECT_EQ((*view)->storage->tenant_context().storage_prefix, "tenants/tenant-b/uploads/development/");

  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b"}) {
    auto refused = run(PlatformServices::for_tenant(bundle, bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_THAT(refused.error().to_string(), StartsWith("Invalid request: Invalid tenant id: ")) << bad;
  }
}

}  // namespace
}  // namespace platform::platform
