// The platform service bundle of one tenant (key-value store, documents, object storage with the
// configuration, settings and metric descriptor it was built from), what a caller tells it, and
// the project-root search. A bundle never changes after creation: share it through
// std::shared_ptr<const PlatformServices> with any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "platform/config.hpp"
#include "platform/database/local.hpp"
#include "platform/database/tenant_scoped.hpp"
#include "platform/error.hpp"
#include "platform/kv/tenant_scoped.hpp"
#include "platform/metrics.hpp"
#include "platform/storage/storage.hpp"
#include "platform/tenant.hpp"

namespace platform::platform {

struct DatabaseConfig {
  std::string name;                 // recorded only
  std::optional<std::string> path;  // the SQLite file; absent: ".brisendal/dev.db" under the project root
};

struct PlatformConfig {
  std::string environment;
  DatabaseConfig database;
  std::optional<std::string> project_dir;  // absent: find_project_root()
  std::optional<std::map<std::string, std::string>> environment_variables;
  // Base of local upload and download links; absent: "BRISENDAL_STORAGE_URL_BASE" when set.
  std::optional<std::string> storage_url_base;
};

// The nearest directory, from the current one upwards, holding "package.json", "Cargo.toml",
// ".git" or ".brisendal"; the current directory when none does; nullopt when the current
// directory cannot be read.
std::optional<std::filesystem::path> find_project_root();
// The same search starting from `start` (which is returned when nothing is found).
std::filesystem::path find_project_root_from(const std::filesystem::path& start);

// The bundle. Each constructor makes a complete new one (new pools, stores and storage) on the
// project's ".brisendal" directory; stored data already in the SQLite file or the storage
// directory is kept.
class PlatformServices {
 public:
  using Ptr = std::shared_ptr<const PlatformServices>;

  // Logs the tenant once, reads the settings from the "PLATFORM_" variables and continues with
  // create_development.
  static common::async::Task<error::PlatformResult<PlatformServices>> create(tenant::TenantContext tenant,
                                                                             PlatformConfig config);
  // Logs the tenant and continues with create_development.
  static common::async::Task<error::PlatformResult<PlatformServices>> create_with_settings(
      tenant::TenantContext tenant, config::PlatformSettings settings, PlatformConfig config);
  // The assembly: project root, ".brisendal", the SQLite file and its two pools with their
  // schemas, the stores bound to the tenant, and local storage under ".brisendal/storage".
  static common::async::Task<error::PlatformResult<PlatformServices>> create_development(
      tenant::TenantContext tenant, config::PlatformSettings settings, PlatformConfig config);

  // The bundle acting for `tenant_id`: `bundle` itself when it serves that tenant already, else a
  // view over the same pools, storage directory (or bucket) and link map, configuration and
  // settings whose stores are bound to `tenant_id` and whose storage works under that tenant's
  // prefix for `environment` (the bundle's when absent), with `limits` (the bundle tenant's when
  // absent; its storage takes their file-size limit, the content types stay the bundle's). Views
  // are kept by the bundle, so a tenant's requests share one (the first one's limits hold). A tenant id or environment that is empty or would not stay one path component
  // is refused (InvalidRequest).
  static common::async::Task<error::PlatformResult<Ptr>> for_tenant(
      Ptr bundle, std::string tenant_id, std::optional<std::string> environment = std::nullopt,
      std::optional<tenant::TenantLimits> limits = std::nullopt);

  // The tenant this bundle serves.
  const std::string& tenant_id() const { return kv_store->tenant_id(); }

  std::shared_ptr<const kv::TenantScopedKvStore> kv_store;
  std::shared_ptr<const database::TenantScopedDatabase> database;
  std::shared_ptr<const storage::Storage> storage;
  PlatformConfig config;
  config::PlatformSettings settings;
  std::optional<metrics::PlatformMetrics> metrics;  // absent when the settings disable metrics
  // The document store behind `database`, shared with the views of other tenants.
  std::shared_ptr<database::local::LocalDatabase> document_store;

  // The line in front of the blocking work of this bundle's tenant (a view has its own): at most
  // kTenantOperations of the tenant's platform operations run at once; the others wait, holding
  // no thread, in arrival order. Absent: no line.
  static constexpr std::size_t kTenantOperations = 8;
  std::shared_ptr<common::async::Semaphore> operations;

  // The views for_tenant made of this bundle (absent in a view).
  struct Views;
  std::shared_ptr<Views> views;
};

}  // namespace platform::platform
