/*
 * Brings the server up in stages, where a failed stage ends the start with an error: platform
 * services first, then the router and its loopback listeners, then the address lines and the
 * on_listening callback. DevServer::open runs these stages and hands back a bound server that
 * accepts once start is called. start_server makes that call and then waits without end, its
 * coroutine frame keeping the server and the services alive. spawn_server runs the same as a
 * detached task and passes the outcome through a oneshot channel.
 */
#include "dev_server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/async/notify.hpp"
#include "common/debug_format.hpp"
#include "dev_server/app_state.hpp"
#include "dev_server/router.hpp"
#include "platform/storage/key.hpp"
#include "platform/tenant.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dev_server {

using common::Err;
using common::ErrorValue;
using common::async::Task;
namespace pp = platform::platform;

namespace {

std::string url_of(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("http://[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("http://{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

Task<common::Result<pp::PlatformServices::Ptr, ErrorValue>> create_platform_services(
    std::filesystem::path project_dir, std::optional<std::string> link_base) {
  std::error_code ec;
  // The error_code form reports failure without throwing, and the path is then used as given.
  // Normalizing works on the text alone: "." under /work/app ends up as "/work/app/", with
  // symbolic links left unresolved.
  std::filesystem::path dir = std::filesystem::absolute(project_dir, ec);
  if (ec) dir = project_dir;
  dir = dir.lexically_normal();

  platform::tenant::TenantContext tenant = platform::tenant::TenantContext::development();
  // The tenant record and the log get the path through lossy_utf8, while the configuration below
  // keeps its own bytes: a path with a replaced byte would name another file.
  tenant.deployment_path = platform::storage::lossy_utf8(dir.string());
  const std::filesystem::path db_file = dir / "brisendal.db";
  logger()->info("Using database at: {}", common::debug_quote(platform::storage::lossy_utf8(db_file.string())));

  pp::PlatformConfig config;
  config.environment = "development";
  config.database.name = "dev_db";
  config.database.path = db_file.string();
  config.project_dir = dir.string();
  config.storage_url_base = std::move(link_base);
  auto created = co_await pp::PlatformServices::create(std::move(tenant), std::move(config));
  if (!created) {
    co_return Err(ErrorValue("Failed to create platform services: " + created.error().to_string(),
                             ErrorValue(created.error().to_string())));
  }
  co_return std::make_shared<const pp::PlatformServices>(std::move(created).value());
}

Task<common::Result<DevServer, ErrorValue>> DevServer::open(common::async::Executor executor, StartOptions options) {
  std::optional<std::string> link_base;
  // The services are created before the bind, so with port 0 the real port is not known yet and no
  // link base is given.
  if (options.port != 0) link_base = fmt::format("http://localhost:{}", options.port);
  auto platform = co_await create_platform_services(options.project_dir, std::move(link_base));
  if (!platform) co_return Err(std::move(platform).error());

  common::http::ServerOptions server_options;
  server_options.log_target = "dev_server";
  // The router gets its own copy of the shared pointer, which is why the move into DevServer below
  // leaves it intact.
  auto bound = common::http::Server::bind_loopback(executor, options.port, create_router(*platform),
                                                   std::move(server_options));
  if (!bound) co_return Err(ErrorValue(bound.error().message()));
  DevServer server(std::move(bound).value(), std::move(*platform));

  const auto& endpoints = server.server_->local_endpoints();
  const std::uint16_t port = server.port();
  std::string where = url_of(endpoints.front());
  for (std::size_t i = 1; i < endpoints.size(); ++i) where += " and " + url_of(endpoints[i]);
  auto log = logger();
  log->info("Development server listening on {}", where);
  log->info("Platform APIs available at:");
  log->info("  KV Store:  http://localhost:{}/api/kv", port);
  log->info("  Database:  http://localhost:{}/api/db", port);
  log->info("  Storage:   http://localhost:{}/api/storage", port);
  log->info("  Health:    http://localhost:{}/health", port);
  // Runs on the opening task before start_server calls start, so a callback that blocks also
  // delays accepting.
  if (options.on_listening) options.on_listening(port);
  co_return server;
}

// Reads the first endpoint, so it needs at least one listener; open calls it only after a
// successful bind.
std::uint16_t DevServer::port() const { return server_->local_endpoints().front().port(); }

Task<ServerResult> start_server(StartOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto server = co_await DevServer::open(executor, std::move(options));
  if (!server) co_return Err(std::move(server).error());
  server->start();
  // Serving goes on until the process ends: nothing ever notifies this.
  common::async::Notify never;
  co_await never.notified();
  co_return ServerResult{};
}

common::async::OneshotReceiver<ServerResult> spawn_server(common::async::Executor executor, StartOptions options) {
  auto [tx, rx] = common::async::oneshot<ServerResult>();
  // Sender and options are parameters, not captures: parameters move into the coroutine frame,
  // while captures would sit in a temporary closure that is gone once this statement ends, though
  // the task may still be running.
  boost::asio::co_spawn(
      executor,
      [](common::async::OneshotSender<ServerResult> tx, StartOptions options) -> Task<void> {
        tx.send(co_await start_server(std::move(options)));
      }(std::move(tx), std::move(options)),
      boost::asio::detached);
  return std::move(rx);
}

}  // namespace dev_server
