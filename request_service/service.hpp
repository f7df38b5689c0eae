// BrisendalService: the request service. Built once per server from its configuration (from the
// server bundle or a startup snapshot), it routes every application request and answers files,
// function routes and dynamic routes (the last two in per-request isolates, streamed back).
// Thread rule: immutable after construction and shared by every request task; what changes lives
// behind locks inside its parts (router cache, file caches, policy overrides, admission).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"
#include "platform/platform.hpp"
#include "request_service/context.hpp"
#include "request_service/file_answer.hpp"
#include "request_service/isolate_admission.hpp"
#include "request_service/isolate_request.hpp"
#include "request_service/request_thread.hpp"
#include "request_service/runtime_pool.hpp"
#include "site/config.hpp"
#include "site/error.hpp"
#include "site/manifest.hpp"
#include "site/policy_resolver.hpp"
#include "site/routing.hpp"

namespace request_service::service {

using site::error::ServerError;
using site::error::ServerResult;
using EnvMap = std::map<std::string, std::string>;

class BrisendalService {
 public:
  using Ptr = std::shared_ptr<const BrisendalService>;

  // From the server bundle: resolver, manifest, router, policy resolver and pool. The bundle
  // itself is first read by the first dynamic request.
  static common::async::Task<ServerResult<Ptr>> create(site::config::ServerConfig config);
  // From a startup snapshot file, read whole first ("Failed to read snapshot: ..." on failure)
  // and checked as every isolate would check it: a refused one fails with InvalidConfig, whose
  // text says why ("invalid startup snapshot: made by another build").
  static common::async::Task<ServerResult<Ptr>> with_snapshot(
      site::config::ServerConfig config, std::string snapshot_path,
      std::optional<common::async::Executor> operations_executor = std::nullopt);

  // Routes the request and answers it: a file, a function or dynamic route's streamed answer,
  // or 404 "Not Found". Other failures come back as the ServerError.
  // Shuts down the isolates prepared ahead and prepares no more (later requests make their own),
  // then waits, at most `bound`, until no isolate runs or waits for admission and no blocking-pool
  // thread is busy (isolate threads report to the awaiting runtime, which must outlive them);
  // false when the bound passed.
  common::async::Task<bool> wait_idle(std::chrono::milliseconds bound) const;

  // Loads the server code once for `tenant_id` (runtime_pool::check_load), before any request;
  // on failure logs why, with its place in the bundle (failure_log::bundle_failed), and gives
  // the error. `keep`: the loaded isolate serves the tenant's first request.
  common::async::Task<ServerResult<void>> check_code(std::string tenant_id,
                                                     platform::platform::PlatformServices::Ptr platform,
                                                     bool keep) const;

  common::async::Task<ServerResult<common::http::Reply>> handle_request(
      common::http::Request& request, context::RequestContext context) const;
  common::async::Task<ServerResult<common::http::Reply>> serve_static(
      std::string_view path, const context::RequestContext& context) const;
  common::async::Task<ServerResult<common::http::Reply>> execute_in_isolate(
      common::http::Request& request, context::RequestContext context) const;
  common::async::Task<ServerResult<common::http::Reply>> execute_function(
      common::http::Request& request, context::RequestContext context, std::string_view name) const;
  common::async::Task<ServerResult<common::http::Reply>> execute_with_bundle(
      common::http::Request& request, context::RequestContext context,
      std::string bundle_path) const;

  FileResolverType file_resolver;
  site::config::ServerConfig config;
  std::shared_ptr<const runtime_pool::RuntimePool> runtime_pool;
  std::shared_ptr<site::routing::Router> router;
  std::shared_ptr<const site::manifest::Manifest> manifest;
  std::shared_ptr<const site::policy_resolver::ServerTenantPolicyResolver> policy_resolver;
  // Bounds the isolates of dynamic and function routes together.
  std::shared_ptr<isolate_admission::IsolateAdmission> admission;
  // Each tenant's request rate, requests at once and wait line, under its own policy, for the
  // life of the service: shared by the requests of every route.
  std::shared_ptr<runtime::concurrency::ConcurrencyManager> tenant_admission;
  // The application's environment, kept here: the process environment is never changed.
  std::optional<EnvMap> environment;
  isolate_request::BuildSettings request_settings;
  // Where isolate operations (which outlive the request that starts them) and the preparation of
  // isolates run; unset: the executor of the request that starts them.
  std::optional<common::async::Executor> operations_executor;

 private:
  friend class ServiceBuilder;
  explicit BrisendalService(FileResolverType resolver) : file_resolver(std::move(resolver)) {}
  static common::async::Task<ServerResult<std::shared_ptr<BrisendalService>>> create_owned(
      site::config::ServerConfig config);
  static common::async::Task<ServerResult<std::shared_ptr<BrisendalService>>> assemble(
      site::config::ServerConfig config, FileResolverType resolver);
  common::async::Task<ServerResult<common::http::Reply>> run_isolate(
      common::http::Request& request, const context::RequestContext& context,
      std::shared_ptr<const runtime_pool::RuntimePool> pool, request_thread::Route route) const;
};

// The file resolver of a storage backend: the directory resolver for Local, the S3 resolver for
// S3, a Hybrid's primary (followed down nested Hybrid values). Never fails.
common::async::Task<ServerResult<FileResolverType>> create_file_resolver(
    const site::config::StorageBackend& storage);

// Collects the configuration, the platform service bundle and the application's environment.
class ServiceBuilder {
 public:
  ServiceBuilder& config(site::config::ServerConfig v) { config_ = std::move(v); return *this; }
  ServiceBuilder& platform(platform::platform::PlatformServices::Ptr v) { platform_ = std::move(v); return *this; }
  ServiceBuilder& environment_variables(EnvMap v) { environment_ = std::move(v); return *this; }
  ServiceBuilder& operations_executor(common::async::Executor v) { operations_ = std::move(v); return *this; }
  // The service; with a platform bundle, it keeps the environment map for the requests (the
  // process environment is left alone: changing it while threads run is unsafe, and it would
  // hand the application's secrets to every child process).
  common::async::Task<ServerResult<BrisendalService::Ptr>> build();

 private:
  site::config::ServerConfig config_;
  platform::platform::PlatformServices::Ptr platform_;
  std::optional<EnvMap> environment_;
  std::optional<common::async::Executor> operations_;
};

}  // namespace request_service::service
