// RuntimePool: the factory of per-request runtimes. Each spawn_for_request builds a brand-new
// CodeRuntime for one request and wraps it in an IsolatedWorker; nothing is reused across
// requests. Immutable after construction and read by many request tasks at once without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "platform/platform.hpp"
#include "request_service/isolate_admission.hpp"
#include "request_service/isolated_worker.hpp"
#include "request_service/ready_isolates.hpp"
#include "runtime/workers/concurrency.hpp"
#include "runtime/workers/runtime_config.hpp"
#include "site/error.hpp"
#include "site/policy_resolver.hpp"

namespace request_service::runtime_pool {

using site::error::ServerError;
using site::error::ServerResult;
using isolated_worker::BundleBytes;
using isolated_worker::IsolatedWorker;
using isolated_worker::SnapshotBytes;

// Fetches the bundle stored under a key (through the service's file resolver); the bytes are
// shared, not copied.
using BundleFetch = std::function<common::async::Task<ServerResult<BundleBytes>>(std::string key)>;

struct RuntimePool {
  // When set, and not in snapshot mode, the bundle is fetched under bundle_key for every request.
  BundleFetch file_resolver;
  std::string bundle_path;  // run when there is neither a snapshot nor a fetched bundle
  std::string bundle_key;
  runtime::RuntimeConfig base_config;
  std::shared_ptr<const site::policy_resolver::ServerTenantPolicyResolver> policy_resolver;
  SnapshotBytes snapshot;
  bool use_snapshot = false;
  // Bounds the isolates running at once across the server (shared by every pool); none: unbounded.
  std::shared_ptr<isolate_admission::IsolateAdmission> admission;
  // Each tenant's admission (rate, requests at once, wait line) for the life of the service;
  // none: only the per-request runtime's own, which never sees a second request.
  std::shared_ptr<runtime::concurrency::ConcurrencyManager> tenant_admission;
  // Isolates prepared before their request (see prepare_ahead); none: every request makes its own.
  // Used only together with admission, whose places they hold while they wait.
  std::shared_ptr<ready_isolates::ReadyIsolates> ready;

  // A pool that runs every request from `snapshot`.
  static RuntimePool new_with_snapshot(
      runtime::RuntimeConfig base_config, std::string bundle_path, std::vector<std::uint8_t> snapshot,
      std::shared_ptr<const site::policy_resolver::ServerTenantPolicyResolver> policy_resolver,
      std::string bundle_key);

  // A place among the isolates running at once, waiting at most the request time limit
  // (base_config.cpu_time_limit_ms); nullopt: the server is full. Without admission, an empty
  // place at once. When no place is free, the prepared isolates waiting (none of them fit this
  // request, or it would have taken one) are shut down first so that their places serve the line.
  common::async::Task<std::optional<isolate_admission::Admitted>> admit() const;

  // The tenant's permit under its policy's rate, requests at once and wait line, shared by all
  // of the tenant's requests; asked before a place among the running isolates, so a tenant over
  // its limits never holds one. nullopt without tenant_admission.
  common::async::Task<std::optional<runtime::concurrency::PermitResult>> admit_tenant(
      const std::string& tenant_id) const;

  // A new runtime for one request of `tenant_id`: the bundle fetched (unless in snapshot mode),
  // the tenant's memory and time limits, platform services for the tenant when `platform` is set.
  // The time spent waiting for `admitted` counts against the tenant's time limit.
  common::async::Task<ServerResult<IsolatedWorker>> spawn_for_request(
      std::string tenant_id, platform::platform::PlatformServices::Ptr platform,
      std::optional<isolate_admission::Admitted> admitted = std::nullopt) const;

  // A prepared isolate made exactly as spawn_for_request would make this request's one (tenant,
  // platform services, limits; the bundle fetched now for the request as usual), with the place
  // it holds; nullopt when none waits.
  common::async::Task<std::optional<IsolatedWorker>> take_ready(
      const std::string& tenant_id, const platform::platform::PlatformServices::Ptr& platform) const;

  // The request's runtime limits: the tenant's policy, less the wait for a place.
  common::async::Task<runtime::RuntimeConfig> config_for(
      const std::string& tenant_id, std::chrono::steady_clock::duration waited) const;
  ready_isolates::ReadyKey ready_key(const std::string& tenant_id,
                                     const platform::platform::PlatformServices::Ptr& platform,
                                     const runtime::RuntimeConfig& config) const;

 private:
  // The bundle for this request when it is fetched (not in snapshot mode), else null.
  common::async::Task<ServerResult<BundleBytes>> fetch_bundle() const;
  ServerResult<IsolatedWorker> make_worker(
      std::string tenant_id, platform::platform::PlatformServices::Ptr platform,
      const runtime::RuntimeConfig& config, BundleBytes fetched,
      std::optional<isolate_admission::Admitted> admitted) const;
};

// Loads the server code (bundle or snapshot) once into an isolate made as one of `tenant_id`'s
// requests would get it, so that code that cannot load is known before a request meets it: the
// error says why. With `keep` the isolate then waits for the tenant's first request (within the
// bounds of the prepared isolates), else it is shut down. Succeeds without loading when no place
// among the running isolates is free.
common::async::Task<ServerResult<void>> check_load(std::shared_ptr<const RuntimePool> pool,
                                                   std::string tenant_id,
                                                   platform::platform::PlatformServices::Ptr platform,
                                                   bool keep);

// Prepares isolates for `tenant_id` ahead of its next requests, as long as the pool's bounds allow
// and admission has a place free with nobody waiting; each prepared isolate holds its place until a
// request takes it or it is discarded. Ends at the first failure (the request path reports it).
// Run detached after a request of the tenant has taken its isolate.
common::async::Task<void> prepare_ahead(std::shared_ptr<const RuntimePool> pool,
                                        std::string tenant_id,
                                        platform::platform::PlatformServices::Ptr platform);

}  // namespace request_service::runtime_pool
