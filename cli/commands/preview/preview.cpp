/*
 * Runs the preview from the build check to the final drain as one coroutine whose frame owns
 * everything the server needs. The checked paths, manifest and environment come first, then the
 * platform services, the service built from a snapshot or from the server code, and the router
 * that takes over the shared state. Signals are caught before the port is bound, and serving goes
 * on until one arrives. Failures before serving return an error with its cause; once the server
 * has started, trouble with the code or the drain is only logged.
 */
#include "cli/commands/preview/preview.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "cli/commands/preview/console.hpp"
#include "cli/commands/preview/environment.hpp"
#include "cli/commands/preview/files.hpp"
#include "cli/commands/preview/network.hpp"
#include "cli/commands/preview/request_handler.hpp"
#include "cli/commands/preview/settings.hpp"
#include "cli/commands/preview/startup.hpp"
#include "cli/commands/preview/terminal.hpp"
#include "common/http/server.hpp"
#include "common/log.hpp"
#include "request_service/isolate_request.hpp"
#include "request_service/service.hpp"

namespace brisendal::commands::preview {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using common::Err;
using common::ErrorValue;
using request_service::service::BrisendalService;

std::shared_ptr<spdlog::logger> log() { return common::log::get("brisendal::commands::preview"); }

// Flushes at once, because stdout is fully buffered when it is not a terminal and the text would
// otherwise appear late.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Running responses get this long to finish once a stop signal came; the rest are closed.
constexpr std::chrono::seconds k_drain_time{5};

// The spinner while start-up builds, when one is shown.
class Progress {
 public:
  // With quiet set no spinner exists, and step and done do nothing, so callers need not test the
  // flag.
  Progress(common::async::Executor executor, bool quiet) {
    if (!quiet) spinner_.emplace(std::move(executor), "Initializing runtime...");
  }
  void step(std::string message) {
    if (spinner_) spinner_->set_message(std::move(message));
  }
  void done() {
    if (spinner_) spinner_->finish_and_clear();
  }

 private:
  std::optional<Spinner> spinner_;
};

// Credentials are loaded in either mode, but their absence is warned about only when the
// development tenant is not selected, since requests are refused only then.
TenantChoice choose_tenants(const platform::platform::PlatformServices& platform) {
  TenantChoice choice;
  choice.development = request_service::context::development_tenant_selected();
  choice.credentials = std::make_shared<const request_service::context::CredentialStore>(
      request_service::context::CredentialStore::from_env(platform.settings));
  if (choice.development) {
    log()->info("Every request runs as the development tenant ({}=development)",
                request_service::context::k_environment_switch);
  } else if (!choice.credentials->accepts_any()) {
    log()->warn("No accepted credentials in {} and {} is not \"development\": application requests are refused. {}",
                request_service::context::k_accepted_credentials_env,
                request_service::context::k_environment_switch, refused_hint());
  }
  return choice;
}

// Loads the server code once (its failure is logged by the service).
common::async::Task<void> check_code(BrisendalService::Ptr service,
                                     std::shared_ptr<const platform::platform::PlatformServices> platform,
                                     bool keep) {
  // The id is copied out first: in the call below, arguments are evaluated in no fixed order, so
  // platform could already be moved from. Both shared pointers are held by value, which keeps
  // their objects alive while this runs detached.
  const std::string tenant = platform->tenant_id();
  (void)co_await service->check_code(tenant, std::move(platform), keep);
}

}  // namespace

common::async::Task<common::Result<void, ErrorValue>> run(PreviewArgs args) {
  auto executor = co_await asio::this_coro::executor;

  // The build and manifest checks come before the banner and the spinner, so a bad build directory
  // prints neither.
  auto paths = check_build(args);
  if (!paths) co_return Err(std::move(paths).error());
  auto manifest = co_await read_manifest_file(paths->manifest);
  if (!manifest) co_return Err(std::move(manifest).error());

  auto environment = load_environment_variables(args.build_dir);
  if (!environment) co_return Err(ErrorValue("Failed to load environment variables", std::move(environment).error()));
  // A reference into the Result, so the ORIGIN added below is seen by the platform configuration
  // and the service builder too.
  EnvMap& env = environment.value();
  if (!env.contains("ORIGIN")) {
    const std::string origin = "http://localhost:" + std::to_string(args.port);
    log()->debug("Setting ORIGIN environment variable for local development: {}", origin);
    env.emplace("ORIGIN", origin);
  }
  // Runs after the default is filled in, so one check covers both a given and a derived ORIGIN.
  if (auto bad = request_service::isolate_request::check_origin(env))
    co_return Err(ErrorValue("Invalid ORIGIN", ErrorValue(*bad)));

  const WorkingValues values = derive_working_values(args);
  // Printed before Progress is created, so that the spinner starts below the banner.
  if (!args.quiet) print(banner_text(args, values, *manifest, paths->bundle));
  Progress progress(executor, args.quiet);

  const site::config::ServerConfig config = server_config(args, values);

  progress.step("Creating platform services...");
  platform::tenant::TenantContext tenant = platform::tenant::TenantContext::development();
  tenant.deployment_path = display_path(args.build_dir);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // load_environment_variables has already read the current directory once, so this fallback
  // matters only if it became unreadable since.
  if (ec) cwd = ".";
  auto created = co_await platform::platform::PlatformServices::create(tenant, platform_config(args.build_dir, cwd, env));
  if (!created)
    co_return Err(ErrorValue("Failed to create platform services", ErrorValue(created.error().to_string())));
  // Shared and const: the router's state, the service builder and the detached code check all hold
  // the same instance.
  auto platform = std::make_shared<const platform::platform::PlatformServices>(std::move(created).value());

  progress.step("Building Brisendal service...");
  // at() throws for a missing key, and the step above guarantees that ORIGIN is present.
  log()->info("Preview using ORIGIN={}", env.at("ORIGIN"));
  // Connections are served on the server's event loops; the isolate operations they start
  // outlive them and run on this scheduler instead.
  BrisendalService::Ptr service;
  // In this branch paths->bundle names the snapshot file, which is handed over by path; the other
  // branch configures a builder with the platform services and the environment.
  if (args.snapshot) {
    auto built = co_await BrisendalService::with_snapshot(config, display_path(paths->bundle), executor);
    if (!built && built.error().kind() == site::error::ServerErrorKind::InvalidConfig) {
      // The snapshot's frame or blob was refused: one line with the reason and the remedy.
      co_return Err(ErrorValue(std::string(ERROR.text()) + " Snapshot refused: " + display_path(paths->bundle) + " is an " +
                               built.error().text() + ". Rebuild it with 'brisendal build --snapshot'."));
    }
    // Remaining failures keep their cause chain, unlike the refusal above, which is flattened into
    // one line with a remedy.
    if (!built)
      co_return Err(ErrorValue("Failed to build Brisendal service with snapshot", built.error().to_error_value()));
    service = std::move(built).value();
  } else {
    request_service::service::ServiceBuilder builder;
    builder.config(config).platform(platform).environment_variables(env).operations_executor(executor);
    auto built = co_await builder.build();
    if (!built) co_return Err(ErrorValue("Failed to build Brisendal service", built.error().to_error_value()));
    service = std::move(built).value();
  }

  auto state = std::make_shared<AppState>();
  state->service = std::move(service);
  state->config = config;
  // Moves the manifest out of its Result, so it must not be read from there afterwards; the banner
  // has already used it.
  state->manifest = std::make_shared<const site::manifest::Manifest>(std::move(manifest).value());
  state->platform = platform;
  state->tenants = choose_tenants(*platform);

  progress.step("Setting up routes...");
  // The handle and the flag are copied before state is moved into the router, because the code
  // check and the final wait still need them.
  const BrisendalService::Ptr service_handle = state->service;
  const bool development_tenant = state->tenants.development;
  common::http::Router router = create_router(std::move(state));
  progress.done();

  // Caught before binding, so a signal that arrives before shutdown_signal is awaited is queued by
  // the set and ends the preview in the normal way.
  auto signals = install_stop_signals(executor);
  if (!signals) co_return Err(std::move(signals).error());

  common::http::ServerOptions options;
  options.drain_time = k_drain_time;
  // Refused requests are logged with the command's own lines.
  options.log_target = "brisendal::http";
  // One event loop per usable CPU: a connection's requests are served on one thread.
  options.event_loops = common::async::EventLoops::usable_cpus();
  // Binding comes before the running message, so a port in use is reported as an error and the
  // message is not printed.
  auto server = common::http::Server::bind(
      executor, {asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), args.port)}, std::move(router), options);
  if (!server) {
    co_return Err(ErrorValue("Failed to bind to port " + std::to_string(args.port) + ". Is it already in use?",
                             ErrorValue(server.error().message())));
  }
  const auto& endpoints = server.value()->local_endpoints();
  // The port is read from the bound endpoint, not from args: with port 0 the system picks one, and
  // only the endpoint knows it.
  if (!args.quiet) print(running_text(endpoints.front().port(), network_address(local_ip(), endpoints)));

  server.value()->start();
  // The server code is loaded once now, while the server already answers: code that cannot load
  // is reported with its cause before a request meets it (and static files are served anyway).
  // The loaded isolate serves the development tenant's first request.
  asio::co_spawn(executor, check_code(service_handle, platform, development_tenant), asio::detached);
  // The coroutine is suspended here for the whole life of the server, and its locals, the signal
  // set among them, stay alive in the frame.
  co_await shutdown_signal(*signals.value(), args.quiet);
  // The server stops first so that no new request starts an isolate while wait_idle counts down.
  // Each of the two waits has its own 5 seconds, so stopping can take about 10.
  co_await server.value()->shutdown();
  if (!co_await service_handle->wait_idle(k_drain_time))
    log()->warn("Isolates still running after the drain; stopping without them");
  if (!args.quiet) print("\n" + std::string(CHECK.text()) + " Preview server stopped\n");
  // A stop by signal counts as success, even when isolates were still running after the drain.
  co_return common::Result<void, ErrorValue>();
}

}  // namespace brisendal::commands::preview
