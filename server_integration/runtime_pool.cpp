/*
 * Builds a separate runtime for a request from the settings held in the pool. The place granted by
 * admit() can be passed to spawn_for_request, which fetches the bundle if needed, resolves the
 * tenant's policy, creates the runtime and packs it all into an IsolatedWorker. A failed fetch or
 * a failed runtime creation ends the spawn with a ServerError.
 */
#include "server_integration/runtime_pool.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "server_integration/platform_wrapper.hpp"

namespace server_integration::runtime_pool {

using common::Err;
using common::async::Task;

namespace {
std::shared_ptr<spdlog::logger> log() { return common::log::get("server_integration::service"); }
}  // namespace

RuntimePool RuntimePool::new_with_snapshot(
    runtime::RuntimeConfig base_config, std::string bundle_path, std::vector<std::uint8_t> snapshot,
    std::shared_ptr<const policy_resolver::ServerTenantPolicyResolver> policy_resolver,
    std::string bundle_key) {
  RuntimePool pool;
  pool.bundle_path = std::move(bundle_path);
  pool.bundle_key = std::move(bundle_key);
  pool.base_config = base_config;
  pool.policy_resolver = std::move(policy_resolver);
  // Held as shared, constant bytes so that spawning a worker need not copy the snapshot.
  pool.snapshot = std::make_shared<const std::vector<std::uint8_t>>(std::move(snapshot));
  pool.use_snapshot = true;
  return pool;
}

Task<std::optional<isolate_admission::Admitted>> RuntimePool::admit() const {
  // Without admission control the result is a default Admitted, not an empty optional.
  if (!admission) co_return isolate_admission::Admitted{};
  // The base limit is used because the tenant's policy is not resolved until spawn_for_request.
  co_return co_await admission->admit(std::chrono::milliseconds(base_config.cpu_time_limit_ms));
}

Task<ServerResult<IsolatedWorker>> RuntimePool::spawn_for_request(
    std::string tenant_id, platform::platform::PlatformServices::Ptr platform,
    std::optional<isolate_admission::Admitted> admitted) const {
  BundleBytes fetched;
  // A pool with a snapshot skips the fetch even when a resolver is set.
  if (file_resolver && !use_snapshot) {
    auto file = co_await file_resolver(bundle_key);
    if (!file.ok()) {
      log()->error("Failed to fetch {} from S3: {}", bundle_key, file.error().to_string());
      co_return Err(std::move(file).error());
    }
    fetched = std::move(file).value();
    log()->info("Fetched {} from S3, size: {} bytes", bundle_key, fetched ? fetched->size() : 0);
    // A successful fetch that yields null becomes an empty string, so a null `fetched` below means
    // that no fetch took place.
    if (!fetched) fetched = std::make_shared<const std::string>();
  }
  runtime::tenant_policy::TenantPolicy policy;
  // Without a resolver the default policy still applies: its memory and CPU limits replace those
  // of base_config.
  if (policy_resolver) policy = co_await policy_resolver->resolve_policy(tenant_id);
  runtime::RuntimeConfig config = base_config;
  config.memory_limit_mb = policy.memory.limit_mb;
  config.cpu_time_limit_ms = policy.termination.cpu_time_limit_ms;
  config.server_flag = false;
  if (admitted) {
    // The wait for a place counts toward the request's time limit.
    const auto waited = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(admitted->waited).count());
    // Comparing before subtracting keeps the unsigned value from wrapping, and the limit never
    // drops below 1. With a limit of 5000 ms, a wait of 1200 leaves 3800, while a wait of 6000
    // gives 0, raised to 1.
    config.cpu_time_limit_ms = std::max<std::uint64_t>(
        1, config.cpu_time_limit_ms > waited ? config.cpu_time_limit_ms - waited : 0);
  }
  std::optional<common::Result<std::unique_ptr<runtime::CodeRuntime>, runtime::types::RuntimeError>>
      built;
  if (platform) {
    // tenant_id is copied here because it is moved into the worker further down.
    runtime::platform_services::PlatformServicesPtr services =
        std::make_shared<platform_wrapper::PlatformServicesWrapper>(std::move(platform), tenant_id);
    built.emplace(runtime::CodeRuntime::new_with_services(config, std::move(services)));
  } else {
    built.emplace(runtime::CodeRuntime::create(config));
  }
  if (!built->ok()) co_return Err(ServerError::runtime(built->error().to_string()));
  IsolatedWorker worker;
  worker.tenant_id = std::move(tenant_id);
  worker.bundle_path = bundle_path;
  worker.runtime = std::move(*built).value();
  if (use_snapshot)
    worker.snapshot = snapshot;
  else
    worker.fetched_bundle = std::move(fetched);
  worker.use_snapshot = use_snapshot;
  // The worker takes over the admitted place together with the runtime. On the error returns
  // above, the place stays with this coroutine's parameter and is destroyed with it.
  worker.admission = std::move(admitted);
  co_return worker;
}

}  // namespace server_integration::runtime_pool
