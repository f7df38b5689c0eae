// What the preview prints: the banner in both modes, the running lines, and the address the
// "Network:" line names. Standard output is not a terminal here, so no styling is written.
#include "cli/commands/preview/terminal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "cli/commands/preview/console.hpp"
#include "cli/commands/preview/network.hpp"

namespace brisendal::commands::preview {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The expected text starts with ROCKET.text() and not a literal, because the prefix depends on the
// locale of the process that runs the test.
TEST(PreviewTerminal, BannerInBothModes) {
  site::manifest::Manifest manifest;
  manifest.runtime = "brisendal";
  manifest.version = 2;

  // Only the build directory is set, so port 3000, 512MB, 60s and 50 RPS come from the defaults of
  // PreviewArgs or from derive_working_values.
  PreviewArgs dev;
  dev.build_dir = ".brisendal";
  // The bundle path is reduced to its file name: ".brisendal/server.js" prints as "server.js".
  EXPECT_EQ(banner_text(dev, derive_working_values(dev), manifest, ".brisendal/server.js"),
            std::string(ROCKET.text()) +
                " Starting preview server...\n"
                "  Port: 3000\n  Build: .brisendal\n  Runtime: brisendal\n  Version: 2\n"
                "  Bundle: server.js (JavaScript)\n  Policy Mode: Development\n  Memory Limit: 512MB\n"
                "  Request Timeout: 60s\n  Max RPS: 50\n  Isolation: Relaxed (5 req/worker)\n"
                "  Request logging: ENABLED\n\n");

  PreviewArgs prod;
  prod.port = 8080;
  prod.build_dir = "dist";
  prod.snapshot = true;
  prod.production_mode = true;
  // Zero must be printed as "0s" and not be replaced by the 60 of the first case.
  prod.timeout = 0;
  prod.memory_limit = 64;
  prod.max_rps = 7;
  // Snapshot mode swaps the "Bundle" line for a "Snapshot" line, and production mode turns 5
  // requests per worker into 1.
  EXPECT_EQ(banner_text(prod, derive_working_values(prod), manifest, "/abs/fast.bin"),
            std::string(ROCKET.text()) +
                " Starting preview server...\n"
                "  Port: 8080\n  Build: dist\n  Runtime: brisendal\n  Version: 2\n"
                "  Snapshot: fast.bin (V8 binary)\n  Policy Mode: Production\n  Memory Limit: 64MB\n"
                "  Request Timeout: 0s\n  Max RPS: 7\n  Isolation: Strict (1 req/worker)\n"
                "  Request logging: ENABLED\n\n");
}

TEST(PreviewTerminal, RunningLines) {
  EXPECT_EQ(running_text(3000, "127.0.0.1"),
            std::string(CHECK.text()) +
                " Preview server running!\n\n  Local:   http://localhost:3000\n"
                "  Network: http://127.0.0.1:3000\n\n  Press Ctrl+C to stop\n\n");
}

// The outbound interface is named only when the server listens on it (or on every interface).
TEST(PreviewTerminal, NetworkAddressIsOneTheServerListensOn) {
  const tcp::endpoint loopback(make_address("127.0.0.1"), 3000);
  // The outbound address has no listener here, so the loopback one is named.
  EXPECT_EQ(network_address(std::string("192.168.1.20"), {loopback}), "127.0.0.1");
  EXPECT_EQ(network_address(std::nullopt, {loopback}), "127.0.0.1");
  EXPECT_EQ(network_address(std::string("192.168.1.20"), {tcp::endpoint(make_address("0.0.0.0"), 3000)}),
            "192.168.1.20");
  EXPECT_EQ(network_address(std::string("192.168.1.20"), {tcp::endpoint(make_address("192.168.1.20"), 3000)}),
            "192.168.1.20");
  // With no outbound address and no listeners the answer is still the loopback address.
  EXPECT_EQ(network_address(std::nullopt, {}), "127.0.0.1");
}

}  // namespace
}  // namespace brisendal::commands::preview
