/*
 * Routes each request to a stored file, a per-request isolate or a plain 404, and builds the
 * service that does this. Construction picks a file resolver, loads the manifest through it in
 * assemble, then attaches the runtime pool for dynamic routes, which must be in place before such
 * a request is handled. Dynamic and function requests meet in run_isolate, which reads the body,
 * settles the tenant's platform view and turns the isolate's head into a reply. Function requests
 * bring a pool of their own but share the service's two admissions, so both kinds count against
 * the same bounds.
 */
#include "request_service/service.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/log.hpp"
#include "request_service/failure_log.hpp"
#include "request_service/stream_reply.hpp"
#include "runtime/host/js_runtime.hpp"
#include "site/manifest_loader.hpp"

namespace request_service::service {

using common::Err;
using common::async::Task;
using common::http::Reply;
using context::RequestContext;
using site::manifest::RouteDecision;

namespace {

// Loggers are never dropped and are reconfigured in place: one lookup serves every request.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::log::get("server_integration::service");
  return logger;
}

// These are starting values: config_for replaces the memory and time limits with the tenant's for
// each runtime. The request timeout set here still matters as it stands, because
// RuntimePool::admit uses it as the longest wait for a place.
runtime::RuntimeConfig base_runtime_config(const site::config::ServerConfig& config) {
  runtime::RuntimeConfig base;
  base.worker_ttl = config.worker_ttl;
  base.max_workers = config.max_workers;
  base.memory_limit_mb = config.memory_limit_mb;
  base.cpu_time_limit_ms = config.request_timeout_ms;
  base.server_flag = false;
  return base;
}

// The bundle under a key through the service's resolver, its bytes shared (the resolver's cache).
runtime_pool::BundleFetch fetch_through(FileResolverType resolver) {
  // The resolver lives in the closure, not in the coroutine's frame, so the stored function must
  // outlive a fetch in progress; the pool that holds it has to be kept alive meanwhile. The null
  // argument means no tenant context is applied, unlike in serve_static.
  return [resolver = std::move(resolver)](std::string key)
             -> Task<ServerResult<runtime_pool::BundleBytes>> {
    auto file = co_await resolver.resolve(std::move(key), nullptr);
    if (!file.ok()) co_return Err(std::move(file).error());
    co_return std::move(file.value().content);
  };
}

common::Result<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Err(std::error_code(errno, std::generic_category()).message());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return common::Err(std::make_error_code(std::errc::io_error).message());
  return bytes;
}

// Isolates prepared ahead for the service's dynamic routes: a few, within admission's bound.
std::shared_ptr<ready_isolates::ReadyIsolates> ready_for(
    const isolate_admission::IsolateAdmission& admission) {
  // The stock never exceeds what admission could run at once. A max_running of 1 gives the bounds
  // 1 and 1, 3 gives 2 and 3, and 10 gives 2 and 4.
  const std::size_t total = std::min<std::size_t>(4, admission.config().max_running);
  return std::make_shared<ready_isolates::ReadyIsolates>(std::min<std::size_t>(2, total), total);
}

// A plain body with no header of its own.
Reply plain(unsigned status, std::string body) {
  Reply reply(status);
  reply.body() = std::move(body);
  return reply;
}

}  // namespace

Task<ServerResult<FileResolverType>> create_file_resolver(const site::config::StorageBackend& storage) {
  const site::config::StorageBackend* backend = &storage;
  // A hybrid backend is followed to its primary, repeatedly if that is a hybrid too, so the
  // resolver reads from the innermost primary alone.
  while (const auto* hybrid = std::get_if<site::config::StorageBackend::Hybrid>(&backend->value))
    backend = &*hybrid->primary;
  if (const auto* local = std::get_if<site::config::StorageBackend::Local>(&backend->value))
    co_return FileResolverType(std::make_shared<const site::file_resolver::FileSystemResolver>(local->path));
  // Relies on S3 being what remains once Hybrid and Local are ruled out; another kind of backend
  // added to the variant would throw std::bad_variant_access here.
  const auto& s3 = std::get<site::config::StorageBackend::S3>(backend->value);
  co_return FileResolverType(std::make_shared<const site::file_resolver::S3Resolver>(s3.bucket, s3.prefix));
}

// Builds what both kinds of service share and leaves runtime_pool unset. The caller attaches it
// afterwards, since the pool needs the manifest's entry point and the admissions created here.
Task<ServerResult<std::shared_ptr<BrisendalService>>> BrisendalService::assemble(
    site::config::ServerConfig config, FileResolverType resolver) {
  site::manifest::ManifestLoader loader;
  // The manifest is read through the resolver before the service takes ownership of it, so a site
  // whose manifest does not load never yields a service.
  auto loaded = co_await loader.load_with_resolver(resolver, nullptr);
  if (!loaded.ok()) co_return Err(std::move(loaded).error());
  auto service = std::shared_ptr<BrisendalService>(new BrisendalService(std::move(resolver)));
  service->manifest = std::make_shared<const site::manifest::Manifest>(*loaded.value());
  service->router = std::make_shared<site::routing::Router>(*loaded.value());
  service->policy_resolver = std::make_shared<const site::policy_resolver::ServerTenantPolicyResolver>(
      config.tenant_policy, config.development_mode);
  service->admission = std::make_shared<isolate_admission::IsolateAdmission>(
      isolate_admission::IsolateAdmission::default_config(config.memory_limit_mb));
  service->tenant_admission =
      std::make_shared<runtime::concurrency::ConcurrencyManager>(runtime::concurrency::ConcurrencyConfig{});
  // Forwarded headers count only when the configuration names a trusted proxy header; otherwise
  // they are not relied on when the request record is built.
  service->request_settings.trust_forwarded_headers =
      config.security.trusted_proxy_header.has_value();
  // Moved last, because the steps above still read from config.
  service->config = std::move(config);
  co_return service;
}

Task<ServerResult<BrisendalService::Ptr>> BrisendalService::create(site::config::ServerConfig config) {
  auto service = co_await create_owned(std::move(config));
  if (!service.ok()) co_return Err(std::move(service).error());
  co_return Ptr(std::move(service).value());
}

// Returns the service in a form that can still be changed, which ServiceBuilder::build uses to set
// the environment and the executor before handing out a Ptr.
Task<ServerResult<std::shared_ptr<BrisendalService>>> BrisendalService::create_owned(
    site::config::ServerConfig config) {
  auto resolver = co_await create_file_resolver(config.storage);
  if (!resolver.ok()) co_return Err(std::move(resolver).error());
  // The bundle path and the base settings are taken now, because config is moved into assemble
  // below.
  const std::string bundle = site::config::bundle_path(config.storage, "server.js").string();
  auto base = base_runtime_config(config);
  auto service = co_await assemble(std::move(config), resolver.value());
  if (!service.ok()) co_return Err(std::move(service).error());
  auto& s = *service.value();
  auto pool = std::make_shared<runtime_pool::RuntimePool>();
  // With a resolver set and no snapshot, the bundle is fetched anew for each request under the
  // manifest's entry point, and bundle_path serves to name it in failure messages.
  pool->file_resolver = fetch_through(s.file_resolver);
  pool->bundle_path = bundle;
  pool->bundle_key = s.manifest->entrypoint;
  pool->base_config = base;
  pool->policy_resolver = s.policy_resolver;
  pool->admission = s.admission;
  pool->tenant_admission = s.tenant_admission;
  pool->ready = ready_for(*s.admission);
  // The pool is published once fully set up; from here on requests read it concurrently without a
  // lock.
  s.runtime_pool = std::move(pool);
  co_return service;
}

Task<ServerResult<BrisendalService::Ptr>> BrisendalService::with_snapshot(
    site::config::ServerConfig config, std::string snapshot_path,
    std::optional<common::async::Executor> operations_executor) {
  auto resolver = co_await create_file_resolver(config.storage);
  if (!resolver.ok()) co_return Err(std::move(resolver).error());
  auto read = [snapshot_path] { return read_whole(snapshot_path); };
  // Reading the file can block, so it runs on the blocking pool while the caller's executor stays
  // free. The lambda owns a copy of the path, as snapshot_path is needed again below.
  auto bytes = co_await common::async::spawn_blocking(read);
  if (!bytes.ok())
    co_return Err(ServerError::internal("Failed to read snapshot: " + bytes.error()));
  // A snapshot of another binary or a damaged one is refused now, not by every request.
  if (auto valid = runtime::host::JsRuntime::validate_snapshot(bytes.value()); !valid.ok())
    co_return Err(ServerError::invalid_config(valid.error().message));
  auto base = base_runtime_config(config);
  auto service = co_await assemble(std::move(config), resolver.value());
  if (!service.ok()) co_return Err(std::move(service).error());
  auto& s = *service.value();
  // No file resolver is set for this pool: the workers share the validated snapshot bytes and
  // fetch nothing per request.
  auto pool = std::make_shared<runtime_pool::RuntimePool>(runtime_pool::RuntimePool::new_with_snapshot(
      base, snapshot_path, std::move(bytes).value(), s.policy_resolver, s.manifest->entrypoint));
  pool->admission = s.admission;
  pool->tenant_admission = s.tenant_admission;
  pool->ready = ready_for(*s.admission);
  s.runtime_pool = std::move(pool);
  s.operations_executor = std::move(operations_executor);
  co_return Ptr(std::move(service).value());
}

// Consumes the builder: the configuration, environment and executor are moved out, so it can build
// one service only.
Task<ServerResult<BrisendalService::Ptr>> ServiceBuilder::build() {
  auto service = co_await BrisendalService::create_owned(std::move(config_));
  if (!service.ok()) co_return Err(std::move(service).error());
  // The map travels with the service; nothing is written into the process environment.
  if (platform_ && environment_) service.value()->environment = std::move(environment_);
  service.value()->operations_executor = std::move(operations_);
  platform_.reset();
  co_return BrisendalService::Ptr(std::move(service).value());
}

Task<bool> BrisendalService::wait_idle(std::chrono::milliseconds bound) const {
  // Prepared isolates hold places while they wait, so the stock is closed first; otherwise the
  // count of available places could stay below the maximum with no request running.
  if (runtime_pool && runtime_pool->ready) runtime_pool->ready->close();
  const auto idle = [this] {
    const auto& pool = common::async::blocking_pool();
    // Idle means three things at once: every place is back, nobody is waiting for one, and each
    // blocking-pool thread is resting. Other work on that pool therefore also delays the answer.
    return admission->available() == admission->config().max_running && admission->waiting() == 0 &&
           pool.thread_count() == pool.idle_count();
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Idleness is tested before the deadline, so a bound of zero still returns true for a service
  // already at rest. With polling every 10 ms, the wait can run past the bound by about one
  // interval.
  while (!idle()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    // as_tuple delivers a timer error as a value instead of an exception, and the loop then just
    // tests again.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

Task<ServerResult<void>> BrisendalService::check_code(std::string tenant_id,
                                                      platform::platform::PlatformServices::Ptr platform,
                                                      bool keep) const {
  auto loaded = co_await runtime_pool::check_load(runtime_pool, std::move(tenant_id), std::move(platform), keep);
  if (!loaded.ok()) {
    const ServerError& e = loaded.error();
    // A bundle fetched through the file resolver is the manifest's entry point beside the bundle.
    std::string bundle = runtime_pool->bundle_path;
    // With a bundle path of /srv/site/server.js and a key of app/main.js, the failure names
    // /srv/site/app/main.js, the file that was actually fetched.
    if (runtime_pool->file_resolver && !runtime_pool->use_snapshot)
      bundle = (std::filesystem::path(bundle).parent_path() / runtime_pool->bundle_key).string();
    // A runtime error is logged by its bare text, other kinds with their full description. The
    // error is also returned, so the caller decides whether a failed load is fatal.
    failure_log::bundle_failed(bundle,
                               e.kind() == site::error::ServerErrorKind::Runtime ? e.text() : e.to_string());
  }
  co_return loaded;
}

Task<ServerResult<Reply>> BrisendalService::handle_request(common::http::Request& request,
                                                           RequestContext context) const {
  // An empty path is treated as the root, so the router sees the same key for both.
  const std::string_view path = request.path().empty() ? std::string_view("/") : request.path();
  // A cached decision is read without a lock; only a new path takes the router's insert lock.
  const RouteDecision decision = router->decide(path);
  switch (decision.kind) {
    case RouteDecision::Kind::Prerendered:
      log()->info("📄 Serving prerendered: {} -> {}", path, decision.value);
      co_return co_await serve_static(decision.value, context);
    case RouteDecision::Kind::StaticAsset:
      log()->info("🖼️ Serving static asset: {}", decision.value);
      co_return co_await serve_static(decision.value, context);
    case RouteDecision::Kind::Dynamic:
      log()->info("⚡ Dynamic route (will spawn runtime): {}", path);
      co_return co_await execute_in_isolate(request, std::move(context));
    case RouteDecision::Kind::Function:
      log()->info("🎯 Function route: {} -> {}", path, decision.value);
      co_return co_await execute_function(request, std::move(context), decision.value);
    case RouteDecision::Kind::NotFound:
      // Leaves the switch for the shared 404 below, which is an ordinary reply and not a
      // ServerError.
      break;
  }
  log()->info("❌ Route not found: {}", path);
  co_return plain(404, "Not Found");
}

Task<ServerResult<Reply>> BrisendalService::serve_static(std::string_view path,
                                                         const RequestContext& context) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // A manifest in the request's context takes precedence over the service's own. With a static_ of
  // assets, the path //css/a.css loses its leading slashes above and becomes the key
  // assets/css/a.css.
  std::string key = context.manifest ? context.manifest->static_ : manifest->static_;
  key.append("/").append(path);
  // The resolver borrows the tenant context, which the caller's frame keeps alive until this await
  // ends.
  auto file = co_await file_resolver.resolve(std::move(key), &context.tenant_context);
  if (!file.ok()) co_return Err(std::move(file).error());
  co_return build_file_response(std::move(file).value());
}

Task<ServerResult<Reply>> BrisendalService::run_isolate(
    common::http::Request& request, const RequestContext& context,
    std::shared_ptr<const runtime_pool::RuntimePool> pool, request_thread::Route route) const {
  // Stays unset without platform services, which is distinct from a platform whose environment is
  // an empty map.
  std::optional<isolate_request::EnvMap> env;
  if (context.platform_services) env = context.platform_services->config.environment_variables;
  // The body is read first, under the route's limit and the body budget (413, 408, 503 answer
  // it), and moves on into the record without another copy.
  auto http_request = co_await isolate_request::build_http_request(request, env, request_settings);
  // A body that was refused is answered directly as a reply, before a job exists or an isolate is
  // asked for.
  if (!http_request.ok()) co_return Reply::from_error(http_request.error());
  http_request->request_id = context.request_id;
  request_thread::IsolateJob job;
  job.route = route;
  job.request_id = context.request_id;
  job.tenant_id = context.tenant_context.tenant_id;
  // The record is moved only after its request_id has been set; the job keeps the id separately
  // for its own logs and error answers.
  job.request = std::move(http_request).value();
  job.pool = std::move(pool);
  job.platform = context.platform_services;
  job.executor = operations_executor;
  // The tenant's own view of the platform (its prefix is that of its environment), shared by its
  // requests so that isolates prepared for one serve the next.
  if (job.platform && (job.platform->tenant_id() != job.tenant_id ||
                       job.platform->storage->tenant_context().environment != context.tenant_context.environment)) {
    // Reached only when the platform at hand belongs to another tenant or environment. Prepared
    // isolates are matched by the address of the platform object, so a fresh view for each request
    // would never find one.
    auto view = co_await platform::platform::PlatformServices::for_tenant(
        job.platform, job.tenant_id, context.tenant_context.environment, context.tenant_context.limits);
    if (!view) co_return Err(ServerError::internal(view.error().to_string()));
    job.platform = std::move(*view);
  }
  auto head = co_await request_thread::run_in_isolate(std::move(job));
  // A script that failed still yields a head with status 500, so this error covers an operation
  // that ended without any head.
  if (!head.ok()) co_return Err(std::move(head).error());
  // The reply is returned while the isolate may still be producing the body, so finishing this
  // call does not mean the runtime is gone.
  co_return stream_reply::to_reply(std::move(head).value());
}

Task<ServerResult<Reply>> BrisendalService::execute_in_isolate(common::http::Request& request,
                                                               RequestContext context) const {
  // context is a by-value parameter kept in this coroutine's frame, which makes it valid for
  // run_isolate to hold a reference across its waits.
  co_return co_await run_isolate(request, context, runtime_pool, request_thread::Route::Dynamic);
}

Task<ServerResult<Reply>> BrisendalService::execute_function(common::http::Request& request,
                                                             RequestContext context,
                                                             std::string_view name) const {
  log()->info("🎯 Executing function: {}", name);
  const std::string bundle = site::config::bundle_path(config.storage, "functions.js").string();
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as missing and
  // gets the same 500 reply.
  if (!std::filesystem::exists(bundle, ec)) {
    log()->error("❌ Functions bundle not found: \"{}\"", bundle);
    co_return plain(500, "Functions bundle not found");
  }
  co_return co_await execute_with_bundle(request, std::move(context), bundle);
}

Task<ServerResult<Reply>> BrisendalService::execute_with_bundle(common::http::Request& request,
                                                                RequestContext context,
                                                                std::string bundle_path) const {
  // This pool lives for one request. With no file resolver, fetch_bundle returns null and the
  // worker runs bundle_path; with no ready stock, take_ready finds nothing and prepare_ahead
  // returns at once.
  auto pool = std::make_shared<runtime_pool::RuntimePool>();
  pool->bundle_path = std::move(bundle_path);
  pool->bundle_key = "functions.js";
  pool->base_config = base_runtime_config(config);
  pool->policy_resolver = policy_resolver;
  // Sharing the service's admissions makes function requests compete for the same places and
  // tenant limits as dynamic ones, and lets wait_idle see them.
  pool->admission = admission;
  pool->tenant_admission = tenant_admission;
  co_return co_await run_isolate(request, context, std::move(pool), request_thread::Route::Function);
}

}  // namespace request_service::service
