// run() from start-up to stop in this process: it serves the build on 127.0.0.1 with /health,
// pages and the fallback, a busy port fails with the bind message, and SIGTERM ends it with
// success while a response is still streaming (the drain is bounded).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "common/testing/free_port.hpp"
#include "cli/commands/preview/preview.hpp"
#include "cli/commands/preview/tests/build_fixture.hpp"
#include "common/log.hpp"
#include "common/testing/env_guard.hpp"
#include "common/tests/http_test_util.hpp"
#include "runtime/isolate/snapshot.hpp"

namespace brisendal::commands::preview {
namespace {

namespace asio = boost::asio;

using common::testing::free_loopback_port;

// run() on a runtime of its own, in the background.
class Running {
 public:
  explicit Running(PreviewArgs args) : runtime_(2) {
    result_ = std::async(std::launch::async, [this, args] {
      return common::async::block_on(runtime_.executor(), run(args));
    });
  }
  // Asks "/health" until it answers or run() has ended.
  bool ready(std::uint16_t port) {
    for (int i = 0; i < 600; ++i) {
      if (result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
      try {
        http_test::Client client(port);
        if (client.request(http_test::get("/health")).body() == "OK") return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  common::Result<void, common::ErrorValue> wait() { return result_.get(); }

 private:
  common::async::MultiThreadScheduler runtime_;
  std::future<common::Result<void, common::ErrorValue>> result_;
};

// The preview keeps its database in the current directory: the test's own, while it runs.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

class PreviewRun : public ::testing::Test {
 protected:
  PreviewArgs args() {
    PreviewArgs a;
    a.build_dir = fixture_.build();
    a.port = free_loopback_port();
    a.quiet = true;
    return a;
  }
  testing::BuildFixture fixture_;
  CurrentDirectory cwd_{fixture_.root()};
  common::testing::EnvGuard env_{"BRISENDAL_ENVIRONMENT", "development"};
};

TEST_F(PreviewRun, ServesThenStopsOnSigtermWithAStreamOpen) {
  common::log::CaptureGuard capture;
  const PreviewArgs a = args();
  Running running(a);
  ASSERT_TRUE(running.ready(a.port));
  http_test::Client page(a.port);
  EXPECT_EQ(page.request(http_test::get("/")).body(), "<h1>home</h1>");

  http_test::Client endless(a.port);
  endless.send(http_test::get("/endless"));
  std::string seen;
  char buffer[1024];
  while (seen.find("tick") == std::string::npos) seen.append(buffer, endless.reader().read_some(asio::buffer(buffer)));

  ASSERT_EQ(::raise(SIGTERM), 0);
  auto result = running.wait();  // the drain gives up on the endless body
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().chain_text());
  EXPECT_TRUE(endless.closed_by_server());
  // The isolate of the endless body ended with the drain: nothing of it outlives run().
  EXPECT_FALSE(capture.sink().contains("Isolates still running"));
}

// A ".env" that names the development switch reaches the application's environment only: the
// tenant mode comes from the process at start-up, so credentials are still required.
TEST_F(PreviewRun, DotEnvCannotSwitchCredentialChecksOff) {
  common::testing::EnvGuard unset("BRISENDAL_ENVIRONMENT", std::nullopt);
  testing::write_file(fixture_.build() / ".env", "BRISENDAL_ENVIRONMENT=development\n");
  const PreviewArgs a = args();
  Running running(a);
  ASSERT_TRUE(running.ready(a.port));
  http_test::Client client(a.port);
  auto page = client.request(http_test::get("/"));
  EXPECT_EQ(page.result_int(), 401);
  EXPECT_EQ(page.body(),
            "Context creation failed: Failed to build context: Authentication failed\n"
            "For a local preview set BRISENDAL_ENVIRONMENT=development; otherwise list the accepted "
            "credentials in BRISENDAL_ACCEPTED_CREDENTIALS and send one as \"Authorization: Bearer "
            "<credential>\".\n");
  ASSERT_EQ(::raise(SIGINT), 0);  // Ctrl+C stops it like SIGTERM
  EXPECT_TRUE(running.wait().ok());
}

// Snapshot mode serves the same application from "server.bin", with the same environment and
// platform services as the bundle.
TEST_F(PreviewRun, SnapshotModeServesTheApplication) {
  auto snapshot = runtime::snapshot::create_snapshot(testing::k_server, runtime::snapshot::SnapshotConfig{});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().chain_text();
  const auto& bytes = snapshot.value();
  testing::write_file(fixture_.build() / "server.bin", std::string(bytes.begin(), bytes.end()));
  std::filesystem::remove(fixture_.build() / "server.js");
  PreviewArgs a = args();
  a.snapshot = true;
  Running running(a);
  ASSERT_TRUE(running.ready(a.port));
  http_test::Client client(a.port);
  EXPECT_EQ(client.request(http_test::get("/docs")).body(), "path /docs");
  EXPECT_EQ(client.request(http_test::get("/release")).body(), "released");  // platform.kv works
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(running.wait().ok());
}

TEST_F(PreviewRun, BusyPortFailsWithTheBindMessage) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  PreviewArgs a = args();
  a.port = taken.local_endpoint().port();
  Running running(a);
  auto result = running.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Failed to bind to port " + std::to_string(a.port) + ". Is it already in use?");
  EXPECT_NE(result.error().cause(), nullptr);
}

TEST_F(PreviewRun, UnusableOriginIsRefusedAtStartUp) {
  common::testing::EnvGuard origin("ORIGIN", "localhost:5173");
  Running running(args());
  auto result = running.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Invalid ORIGIN");
}

}  // namespace
}  // namespace brisendal::commands::preview
