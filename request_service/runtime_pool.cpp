/*
 * Turns a pool's settings into the isolated worker one request runs in, and keeps workers prepared
 * ahead of demand. A new worker comes from spawn_for_request, which fetches the bundle, works out
 * the tenant's limits and hands both to make_worker; take_ready instead looks for a prepared one
 * under the key those limits give. check_load and prepare_ahead fill that stock through the same
 * spawn_for_request, so a prepared worker matches what the request would have built. The place
 * from admission travels inside the worker from then on.
 */
#include "request_service/runtime_pool.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "site/platform_wrapper.hpp"

namespace request_service::runtime_pool {

using common::Err;
using common::async::Task;

namespace {
std::shared_ptr<spdlog::logger> log() { return common::log::get("server_integration::service"); }
}  // namespace

// Leaves file_resolver, both admissions and ready unset, so a caller that wants them sets them
// before sharing the pool.
RuntimePool RuntimePool::new_with_snapshot(
    runtime::RuntimeConfig base_config, std::string bundle_path, std::vector<std::uint8_t> snapshot,
    std::shared_ptr<const site::policy_resolver::ServerTenantPolicyResolver> policy_resolver,
    std::string bundle_key) {
  RuntimePool pool;
  pool.bundle_path = std::move(bundle_path);
  pool.bundle_key = std::move(bundle_key);
  pool.base_config = base_config;
  pool.policy_resolver = std::move(policy_resolver);
  // The bytes move once into a shared immutable vector, and make_worker then copies just the
  // pointer into each worker.
  pool.snapshot = std::make_shared<const std::vector<std::uint8_t>>(std::move(snapshot));
  pool.use_snapshot = true;
  return pool;
}

Task<std::optional<isolate_admission::Admitted>> RuntimePool::admit() const {
  // An engaged but empty Admitted means "go ahead"; nullopt here would read as a full server.
  if (!admission) co_return isolate_admission::Admitted{};
  std::function<void()> on_wait;
  // The callback holds its own reference to the stock, so it stays valid for as long as admission
  // keeps it.
  if (ready) on_wait = [ready = ready] { ready->discard_all(); };
  const auto max_wait = std::chrono::milliseconds(base_config.cpu_time_limit_ms);
  co_return co_await admission->admit(max_wait, std::move(on_wait));
}

Task<std::optional<runtime::concurrency::PermitResult>> RuntimePool::admit_tenant(
    const std::string& tenant_id) const {
  if (!tenant_admission) co_return std::nullopt;
  // Without a policy resolver the default-constructed policy supplies the limits, here and in
  // config_for.
  runtime::tenant_policy::TenantPolicy policy;
  if (policy_resolver) policy = co_await policy_resolver->resolve_policy(tenant_id);
  auto control = tenant_admission->get_tenant_control(tenant_id, policy.concurrency);
  co_return co_await control->try_acquire_permit();
}

Task<ServerResult<BundleBytes>> RuntimePool::fetch_bundle() const {
  // Null tells make_worker's caller that nothing was fetched: the worker then runs from the
  // snapshot or from bundle_path.
  if (!file_resolver || use_snapshot) co_return BundleBytes();
  auto file = co_await file_resolver(bundle_key);
  if (!file.ok()) {
    log()->error("Failed to fetch {} from S3: {}", bundle_key, file.error().to_string());
    co_return Err(std::move(file).error());
  }
  BundleBytes fetched = std::move(file).value();
  log()->info("Fetched {} from S3, size: {} bytes", bundle_key, fetched ? fetched->size() : 0);
  // A fetch that succeeded with no content becomes an empty string, because null already means
  // that no fetch took place.
  if (!fetched) fetched = std::make_shared<const std::string>();
  co_return fetched;
}

Task<runtime::RuntimeConfig> RuntimePool::config_for(
    const std::string& tenant_id, std::chrono::steady_clock::duration waited) const {
  runtime::tenant_policy::TenantPolicy policy;
  if (policy_resolver) policy = co_await policy_resolver->resolve_policy(tenant_id);
  // The pool is shared between requests, so the tenant's limits go into a copy of the base
  // settings.
  runtime::RuntimeConfig config = base_config;
  config.memory_limit_mb = policy.memory.limit_mb;
  config.cpu_time_limit_ms = policy.termination.cpu_time_limit_ms;
  config.server_flag = false;
  // The wait for a place counts toward the request's time limit.
  const auto waited_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  // The comparison before the subtraction keeps the unsigned value from wrapping. With a limit of
  // 5000 ms, a wait of 1200 leaves 3800, while a wait of 6000 gives 0, which is raised to 1. A
  // wait under one millisecond leaves the limit untouched.
  if (waited_ms > 0)
    config.cpu_time_limit_ms = std::max<std::uint64_t>(
        1, config.cpu_time_limit_ms > waited_ms ? config.cpu_time_limit_ms - waited_ms : 0);
  co_return config;
}

ready_isolates::ReadyKey RuntimePool::ready_key(
    const std::string& tenant_id, const platform::platform::PlatformServices::Ptr& platform,
    const runtime::RuntimeConfig& config) const {
  // The platform is compared by address, so two separate services objects for the same tenant give
  // different keys. The limits belong in the key because the runtime is built with them and a
  // prepared one carries them already.
  return ready_isolates::ReadyKey{tenant_id, platform.get(), config.memory_limit_mb,
                                  config.cpu_time_limit_ms};
}

ServerResult<IsolatedWorker> RuntimePool::make_worker(
    std::string tenant_id, platform::platform::PlatformServices::Ptr platform,
    const runtime::RuntimeConfig& config, BundleBytes fetched,
    std::optional<isolate_admission::Admitted> admitted) const {
  // The optional lets either branch construct the result in place without a default value.
  std::optional<common::Result<std::unique_ptr<runtime::CodeRuntime>, runtime::types::RuntimeError>>
      built;
  if (platform) {
    // tenant_id is copied here because the worker takes the original below.
    runtime::platform_services::PlatformServicesPtr services =
        std::make_shared<site::platform_wrapper::PlatformServicesWrapper>(std::move(platform), tenant_id,
                                                                          config.memory_limit_mb);
    built.emplace(runtime::CodeRuntime::new_with_services(config, std::move(services)));
  } else {
    built.emplace(runtime::CodeRuntime::create(config));
  }
  if (!built->ok()) return Err(ServerError::runtime(built->error().to_string()));
  IsolatedWorker worker;
  worker.tenant_id = std::move(tenant_id);
  worker.bundle_path = bundle_path;
  worker.runtime = std::move(*built).value();
  if (use_snapshot)
    worker.snapshot = snapshot;
  else
    worker.fetched_bundle = std::move(fetched);
  worker.use_snapshot = use_snapshot;
  // The place moves into the worker, tying it to the worker's lifetime and not to this call.
  worker.admission = std::move(admitted);
  return worker;
}

Task<ServerResult<IsolatedWorker>> RuntimePool::spawn_for_request(
    std::string tenant_id, platform::platform::PlatformServices::Ptr platform,
    std::optional<isolate_admission::Admitted> admitted) const {
  auto fetched = co_await fetch_bundle();
  if (!fetched.ok()) co_return Err(std::move(fetched).error());
  // Read before admitted is moved into make_worker. The time spent fetching the bundle is not part
  // of this wait.
  const auto waited = admitted ? admitted->waited : std::chrono::steady_clock::duration{};
  const runtime::RuntimeConfig config = co_await config_for(tenant_id, waited);
  co_return make_worker(std::move(tenant_id), std::move(platform), config,
                        std::move(fetched).value(), std::move(admitted));
}

Task<std::optional<IsolatedWorker>> RuntimePool::take_ready(
    const std::string& tenant_id, const platform::platform::PlatformServices::Ptr& platform) const {
  if (!ready) co_return std::nullopt;
  const std::chrono::steady_clock::duration no_wait{};
  // A zero wait is what makes the key match: prepare_ahead also computes its limits with none. For
  // a 5000 ms policy both sides look under 5000, whereas deducting a 20 ms wait would search under
  // 4980 and miss.
  const runtime::RuntimeConfig config = co_await config_for(tenant_id, no_wait);
  std::optional<IsolatedWorker> taken = ready->take(ready_key(tenant_id, platform, config));
  if (!taken || use_snapshot || !file_resolver) co_return taken;
  // The bundle is fetched per request as on the usual path; bytes other than the prepared ones
  // make the runtime load them into an isolate of its own.
  auto fetched = co_await fetch_bundle();
  if (!fetched.ok()) {
    taken->shutdown();  // the usual path meets the same failure and reports it
    co_return std::nullopt;
  }
  // Replaces the bytes the worker was prepared with by those fetched for this request.
  taken->fetched_bundle = std::move(fetched).value();
  co_return taken;
}

Task<ServerResult<void>> check_load(std::shared_ptr<const RuntimePool> pool, std::string tenant_id,
                                    platform::platform::PlatformServices::Ptr platform, bool keep) {
  const std::chrono::steady_clock::duration no_wait{};
  const runtime::RuntimeConfig config = co_await pool->config_for(tenant_id, no_wait);
  const ready_isolates::ReadyKey key = pool->ready_key(tenant_id, platform, config);
  std::optional<isolate_admission::Admitted> place;
  if (pool->admission) {
    place = pool->admission->try_admit();
    if (!place) co_return ServerResult<void>();  // busy: the requests themselves will tell
  }
  // Without admission, place is still nullopt and the worker simply holds none.
  auto worker = co_await pool->spawn_for_request(tenant_id, platform, std::move(place));
  if (!worker.ok()) co_return Err(std::move(worker).error());
  auto prepared = co_await worker.value().prepare();
  if (!prepared.ok()) {
    worker.value().shutdown();
    // Nothing is prepared ahead for code known not to load, until a request of it succeeds.
    if (pool->ready) pool->ready->failed(key);
    co_return Err(std::move(prepared).error());
  }
  // The stock is claimed only after the code has loaded; if the claim is refused, the worker is
  // shut down like one that was not to be kept.
  if (keep && pool->ready && pool->ready->claim(key))
    pool->ready->put(key, std::move(worker).value());
  else
    worker.value().shutdown();
  co_return ServerResult<void>();
}

Task<void> prepare_ahead(std::shared_ptr<const RuntimePool> pool, std::string tenant_id,
                         platform::platform::PlatformServices::Ptr platform) {
  if (!pool || !pool->ready || !pool->admission) co_return;
  const std::chrono::steady_clock::duration no_wait{};
  const runtime::RuntimeConfig config = co_await pool->config_for(tenant_id, no_wait);
  const ready_isolates::ReadyKey key = pool->ready_key(tenant_id, platform, config);
  // Every successful claim is settled once before the next round: put on success, give_back when
  // no place is free, failed when building or loading went wrong. A new exit from the loop must do
  // the same, or the claim stays open.
  while (pool->ready->claim(key)) {
    // Only a place free right now: preparing never delays a request waiting for one.
    auto place = pool->admission->try_admit();
    if (!place) {
      // A full server says nothing about the code, so the claim is returned without marking the
      // key as failed.
      pool->ready->give_back(key);
      co_return;
    }
    // tenant_id and platform are copied, since the next round needs them again.
    auto worker = co_await pool->spawn_for_request(tenant_id, platform, std::move(place));
    if (!worker.ok()) {
      pool->ready->failed(key);
      co_return;
    }
    auto prepared = co_await worker.value().prepare();
    if (!prepared.ok()) {
      // A bundle that fails to load (or runs out of time loading) is not loaded again ahead of
      // demand until a request of the tenant has run.
      log()->debug("No isolate prepared ahead for tenant {}: {}", tenant_id,
                   prepared.error().to_string());
      worker.value().shutdown();
      pool->ready->failed(key);
      co_return;
    }
    pool->ready->put(key, std::move(worker).value());
    // A request that joined the line meanwhile (and found nothing to discard) gets the place.
    if (pool->admission->waiting() > 0) {
      // This discards the worker just put as well, and returning at once keeps the loop from
      // taking the freed place back.
      pool->ready->discard_all();
      co_return;
    }
  }
}

}  // namespace request_service::runtime_pool
