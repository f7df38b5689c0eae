// Start-up of the development platform server: the development tenant's platform services on the
// project's "brisendal.db" and storage directory, the router, the loopback listeners (127.0.0.1
// and [::1]) and the address lines logged once bound. `spawn_server` runs it as a task of the
// caller's runtime; `DevServer` is the same server as an object a caller can stop.
// Thread rule: DevServer::open/start/shutdown from one task at a time; connections run on the
// executor given to it. Nothing here writes the process environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/async/oneshot.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/http/server.hpp"
#include "common/result.hpp"
#include "platform/platform.hpp"

namespace dev_server {

using ServerResult = common::Result<void, common::ErrorValue>;

struct StartOptions {
  // 0: any free port (the one taken is logged and passed to on_listening).
  std::uint16_t port = 3001;
  // Where "brisendal.db" and ".brisendal/storage" live.
  std::filesystem::path project_dir = ".";
  // Called once the listeners are bound, with their port.
  std::function<void(std::uint16_t)> on_listening;
};

// The development tenant's bundle on `project_dir` (its "brisendal.db", its ".brisendal"
// directory), with upload and download links based on `link_base` when given. Error: "Failed to
// create platform services: {}" with the platform error's text as its message and the error as
// its cause.
common::async::Task<common::Result<platform::platform::PlatformServices::Ptr, common::ErrorValue>>
create_platform_services(std::filesystem::path project_dir, std::optional<std::string> link_base = std::nullopt);

class DevServer {
 public:
  // Creates the services and the router, binds, and logs the address lines (only once bound).
  static common::async::Task<common::Result<DevServer, common::ErrorValue>> open(common::async::Executor executor,
                                                                                  StartOptions options);
  std::uint16_t port() const;
  const platform::platform::PlatformServices::Ptr& platform() const { return platform_; }
  // Starts accepting.
  void start() { server_->start(); }
  // Stops accepting and ends every connection (within the HTTP layer's drain time).
  common::async::Task<void> shutdown() { return server_->shutdown(); }

 private:
  DevServer(std::shared_ptr<common::http::Server> server, platform::platform::PlatformServices::Ptr platform)
      : server_(std::move(server)), platform_(std::move(platform)) {}
  std::shared_ptr<common::http::Server> server_;
  platform::platform::PlatformServices::Ptr platform_;
};

// Opens the server and serves until the process ends (or the task is dropped); returns only with
// an error: services that cannot be created, or listeners that cannot be bound.
common::async::Task<ServerResult> start_server(StartOptions options);

// Runs start_server as a new task on `executor` and returns at once; the receiver yields the
// task's result, or nothing when the task was dropped unfinished.
common::async::OneshotReceiver<ServerResult> spawn_server(common::async::Executor executor, StartOptions options);

}  // namespace dev_server
