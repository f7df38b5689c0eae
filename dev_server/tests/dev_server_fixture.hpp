// Test support: the real development platform server on a free loopback port over a temporary
// project directory (real "brisendal.db", real storage directory), with its own scheduler, and a
// libcurl client for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"
#include "dev_server/server.hpp"
#include "dev_server/tests/curl_client.hpp"

namespace dev_server::testing {

class RunningDevServer {
 public:
  explicit RunningDevServer(std::filesystem::path project_dir, std::size_t threads = 4) : sched_(threads) {
    StartOptions options;
    options.port = 0;
    options.project_dir = std::move(project_dir);
    auto opened = common::async::block_on(sched_.executor(), DevServer::open(sched_.executor(), options));
    if (!opened) throw std::runtime_error(opened.error().debug());
    server_.emplace(std::move(opened).value());
    server_->start();
  }
  ~RunningDevServer() { common::async::block_on(sched_.executor(), server_->shutdown()); }
  std::uint16_t port() const { return server_->port(); }
  DevServer& server() { return *server_; }
  common::async::MultiThreadScheduler& scheduler() { return sched_; }

 private:
  common::async::MultiThreadScheduler sched_;
  std::optional<DevServer> server_;
};

class DevServerTest : public ::testing::Test {
 protected:
  DevServerTest() : server_(dir_.path()), client_(server_.port()) {}

  // Log lines of the whole test; made before the server and dropped after it, so no server
  // thread writes to the sink while it is put in place or taken away.
  common::log::CaptureGuard capture_{spdlog::level::debug};
  common::testing::TempDir dir_;
  RunningDevServer server_;
  CurlClient client_;
};

}  // namespace dev_server::testing
