/*
 * Builds the service bundle of one tenant and derives bundles for other tenants from it. Both
 * public entry points end in create_development, which finds the project root, makes the
 * directories, opens the key-value and document stores on one SQLite file and adds local storage;
 * a failed step ends the assembly with its error. for_tenant reuses the opened stores and changes
 * the tenant binding, storage prefix and limits. Finished views go into a map on the bundle,
 * guarded by its mutex.
 */
#include "platform/platform.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/async/blocking_pool.hpp"
#include "common/log.hpp"
#include "platform/storage/key.hpp"
#include "platform/unicode.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::platform {

using common::Err;
using common::async::Task;
using error::PlatformError;
using error::PlatformResult;

namespace {

constexpr const char* kLogTarget = "platform::platform";

std::shared_ptr<spdlog::logger> logger() { return common::log::get(kLogTarget); }

// An explicit project_dir is taken as given, without looking for markers. find_project_root yields
// nothing only when the current directory could not be read, so the last lines are one more try;
// if that fails too, the path is empty and ".brisendal" becomes relative.
std::filesystem::path project_root(const PlatformConfig& config) {
  if (config.project_dir) return std::filesystem::path(*config.project_dir);
  if (auto found = find_project_root()) return *found;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

// "BRISENDAL_STORAGE_URL_BASE" when it is set, valid UTF-8 and not empty.
std::optional<std::string> storage_url_base() {
  const char* v = std::getenv("BRISENDAL_STORAGE_URL_BASE");
  if (v == nullptr || *v == '\0' || !unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Creates the platform directory and the database file's parent (file-system work, run on the
// blocking pool).
Task<PlatformResult<void>> make_directories(std::filesystem::path platform_dir, std::filesystem::path db_file) {
  // Capturing by reference is enough: both paths are parameters kept in this coroutine's frame,
  // which lives until the awaited work has finished.
  auto make = [&]() -> PlatformResult<void> {
    std::error_code ec;
    std::filesystem::create_directories(platform_dir, ec);
    if (ec) return Err(PlatformError::from_error_code(ec));
    // A bare file name such as "dev.db" has no parent, and create_directories on an empty path
    // would report an error.
    if (db_file.has_parent_path()) {
      std::filesystem::create_directories(db_file.parent_path(), ec);
      if (ec) return Err(PlatformError::from_error_code(ec));
    }
    return {};
  };
  co_return co_await common::async::spawn_blocking(std::move(make));
}

// A tenant id that names exactly one path component of the storage prefix.
PlatformResult<void> validate_tenant_id(std::string_view tenant_id) {
  // An id such as "acme/eu" would span two path components, while "." or an empty one would add
  // none. for_tenant puts a changed environment through the same test.
  if (tenant_id.empty() || tenant_id == "." || tenant_id.find('/') != std::string_view::npos ||
      storage::key_fault(tenant_id) != nullptr) {
    return Err(PlatformError::invalid_request("Invalid tenant id: " + unicode::escape_control(tenant_id)));
  }
  return {};
}

}  // namespace

Task<PlatformResult<PlatformServices>> PlatformServices::create(tenant::TenantContext tenant, PlatformConfig config) {
  logger()->info("Creating platform services for tenant: {}", unicode::escape_control(tenant.tenant_id));
  config::PlatformSettings settings = config::PlatformSettings::from_env();
  // Straight to the services: create_with_settings would name the tenant a second time.
  co_return co_await create_development(std::move(tenant), std::move(settings), std::move(config));
}

Task<PlatformResult<PlatformServices>> PlatformServices::create_with_settings(tenant::TenantContext tenant,
                                                                              config::PlatformSettings settings,
                                                                              PlatformConfig config) {
  logger()->info("Creating platform services for tenant: {}", unicode::escape_control(tenant.tenant_id));
  co_return co_await create_development(std::move(tenant), std::move(settings), std::move(config));
}

Task<PlatformResult<PlatformServices>> PlatformServices::create_development(tenant::TenantContext tenant,
                                                                            config::PlatformSettings settings,
                                                                            PlatformConfig config) {
  auto log = logger();
  log->debug("Setting up development environment services");
  const std::filesystem::path root = project_root(config);
  const std::filesystem::path platform_dir = root / ".brisendal";
  // A configured path is used as it is, so a relative one counts from the current directory, not
  // from root. Storage stays under platform_dir either way.
  const std::filesystem::path db_file =
      config.database.path ? std::filesystem::path(*config.database.path) : platform_dir / "dev.db";
  // Must come before the stores are opened: SQLite creates a missing file but not a missing
  // directory.
  if (auto made = co_await make_directories(platform_dir, db_file); !made) co_return Err(std::move(made).error());
  log->info("Using development database at: {}", db_file.string());

  std::optional<metrics::PlatformMetrics> descriptor;
  if (settings.metrics_enabled) {
    descriptor.emplace(
        metrics::MetricsBlock{settings.metrics_prefix, settings.metrics_enabled, settings.per_tenant_metrics});
  }

  auto kv = co_await kv::local::LocalKvStore::new_with_settings(db_file.string(), settings);
  if (!kv) co_return Err(std::move(kv).error());
  auto documents = co_await database::local::LocalDatabase::new_with_settings(db_file.string(), settings);
  if (!documents) co_return Err(std::move(documents).error());

  PlatformServices out;
  out.kv_store = std::make_shared<const kv::TenantScopedKvStore>(tenant.tenant_id, std::move(*kv));
  // Takes the document store handle by copy, so it has to run before the next line moves that
  // handle away.
  out.database = database::TenantScopedDatabase::create(*documents, tenant.tenant_id, tenant.limits.max_collections);
  out.document_store = std::move(*documents);

  // The link base from config wins over the environment variable. config is moved into the bundle
  // further down, so it has to be read here first.
  storage::StorageConfig storage_config{
      storage::LocalBackend{storage::lossy_utf8((platform_dir / "storage").string())},
      tenant.storage_prefix,
      tenant.limits.allowed_content_types,
      config.storage_url_base ? config.storage_url_base : storage_url_base(),
      900,
      tenant.limits.max_file_size,
      true,
  };
  auto storage = co_await storage::create_storage_service(std::move(storage_config), tenant);
  if (!storage) co_return Err(std::move(storage).error());
  out.storage = std::make_shared<const storage::Storage>(std::move(*storage));
  out.config = std::move(config);
  out.settings = std::move(settings);
  out.metrics = std::move(descriptor);
  out.views = std::make_shared<Views>();
  out.operations = std::make_shared<common::async::Semaphore>(kTenantOperations);
  co_return out;
}

// The cache behind for_tenant. The mutex is held only for the lookup and the insert, not across a
// co_await, after which the coroutine might resume on another thread.
struct PlatformServices::Views {
  static constexpr std::size_t kMaxViews = 1024;
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Ptr> by_tenant;
};

Task<PlatformResult<PlatformServices::Ptr>> PlatformServices::for_tenant(Ptr bundle, std::string tenant_id,
                                                                        std::optional<std::string> environment,
                                                                        std::optional<tenant::TenantLimits> limits) {
  tenant::TenantContext context = bundle->storage->tenant_context();
  std::string env = environment.value_or(context.environment);
  // limits are not looked at on this path: the bundle keeps those it was created with.
  if (tenant_id == bundle->tenant_id() && env == context.environment) co_return bundle;
  if (auto valid = validate_tenant_id(tenant_id); !valid) co_return Err(std::move(valid).error());
  if (env != context.environment) {
    if (auto valid = validate_tenant_id(env); !valid) co_return Err(std::move(valid).error());
  }
  // A pair keeps the two parts apart: ("ab", "c") and ("a", "bc") are two entries, where joined
  // strings would collide.
  const auto cache_key = std::make_pair(tenant_id, env);
  if (bundle->views) {
    std::lock_guard lock(bundle->views->mutex);
    if (auto it = bundle->views->by_tenant.find(cache_key); it != bundle->views->by_tenant.end()) co_return it->second;
  }

  context.tenant_id = tenant_id;
  context.environment = env;
  if (limits) context.limits = std::move(*limits);
  context.storage_prefix = tenant::storage_prefix_for(tenant_id, context.environment);
  // Copied so that moving it into the call leaves context.storage_prefix filled for the second
  // argument.
  std::string prefix = context.storage_prefix;
  auto storage = co_await bundle->storage->with_base_path(std::move(prefix), context);
  if (!storage) co_return Err(std::move(storage).error());

  auto view = std::make_shared<PlatformServices>();
  view->kv_store = std::make_shared<const kv::TenantScopedKvStore>(tenant_id, bundle->kv_store->store());
  view->database =
      database::TenantScopedDatabase::create(bundle->document_store, tenant_id, context.limits.max_collections);
  view->document_store = bundle->document_store;
  view->storage = std::make_shared<const storage::Storage>(std::move(*storage));
  view->config = bundle->config;
  view->settings = bundle->settings;
  view->metrics = bundle->metrics;
  view->operations = std::make_shared<common::async::Semaphore>(kTenantOperations);
  Ptr made(std::move(view));
  if (bundle->views) {
    std::lock_guard lock(bundle->views->mutex);
    auto& cached = bundle->views->by_tenant;
    // At 1024 entries the whole map is dropped and refilled from the new view on. Dropped views
    // live on for callers still holding their Ptr.
    if (cached.size() >= Views::kMaxViews) cached.clear();
    // Another call may have stored the same key while this one awaited its storage. emplace then
    // keeps the earlier view and returns it, so both callers share one semaphore.
    made = cached.emplace(cache_key, made).first->second;
  }
  co_return made;
}

// Tests the markers of one directory before going up, so the nearest directory wins whichever
// marker it has: from /w/app/src, with /w/app/package.json and /w/.git present, the answer is
// /w/app.
std::filesystem::path find_project_root_from(const std::filesystem::path& start) {
  static const char* const kMarkers[] = {"package.json", "Cargo.toml", ".git", ".brisendal"};
  for (std::filesystem::path dir = start;;) {
    for (const char* marker : kMarkers) {
      std::error_code ec;
      if (std::filesystem::exists(dir / marker, ec)) return dir;
    }
    std::filesystem::path parent = dir.parent_path();
    // The root is its own parent and a relative name such as "app" has an empty one; the walk ends
    // in both cases.
    if (parent.empty() || parent == dir) return start;
    dir = std::move(parent);
  }
}

std::optional<std::filesystem::path> find_project_root() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return find_project_root_from(cwd);
}

}  // namespace platform::platform
