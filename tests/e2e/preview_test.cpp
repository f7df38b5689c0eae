// `brisendal preview` as a user runs it: the start-up checks end with their message on standard
// error and status 1; a served build stops on SIGTERM with status 0 while a response that never
// ends is still streaming and a keep-alive connection sits idle, within the bounded drain.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr const char* k_manifest = R"({"version": 2, "runtime": "brisendal", "entrypoint": "server.js",
  "static": "static", "routing": {"prerendered": ["/"], "assets": [], "dynamic": {}, "functions": []},
  "routes": {"include": ["/*"], "exclude": []}, "env": {"prefix": "PUBLIC_"},
  "features": {"ssr": true, "prerendering": true, "polyfill": false, "streaming": true, "compression": false},
  "metadata": {}})";

// "/endless" streams a line every 50 ms and never ends.
constexpr const char* k_server = R"(
async function handleRequest(req) {
  const enc = new TextEncoder();
  return new Response(new ReadableStream({async start(c) {
    for (;;) { c.enqueue(enc.encode('tick\n')); await new Promise((r) => setTimeout(r, 50)); }
  }}), {headers: {'content-type': 'text/plain'}});
}
)";

class PreviewE2e : public ::testing::Test {
 protected:
  PreviewE2e() : dir_("preview-e2e-") {
    fs::create_directories(build() / "static");
    e2e::write_file(build() / "manifest.json", k_manifest);
    e2e::write_file(build() / "static" / "index.html", "<h1>home</h1>");
    e2e::write_file(build() / "server.js", k_server);
  }
  fs::path build() const { return dir_.path() / "build"; }

  e2e::TempDir dir_;
};

TEST_F(PreviewE2e, StartUpChecksFailWithTheirMessage) {
  struct Row {
    std::string name;
    std::string remove;  // removed from the build directory first
    std::vector<std::string> extra_args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"build directory", "", {"--port", "1"}, "Build directory not found: "},
      {"bundle", "server.js", {}, "Missing server.js bundle in build directory\n  Error:\nThe build appears to be incomplete."},
      {"snapshot", "", {"--snapshot"}, "Snapshot file not found: " + (build() / "server.bin").string() + "\n  Hint:\n"},
      {"manifest", "manifest.json", {}, "Missing manifest.json in build directory\n  Error:\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"preview", row.name == "build directory" ? (dir_.path() / "none").string()
                                                                               : build().string()};
    args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
    if (!row.remove.empty()) fs::rename(build() / row.remove, dir_.path() / row.remove);
    const auto result = e2e::run_process(BRISENDAL_PATH, args);
    if (!row.remove.empty()) fs::rename(dir_.path() / row.remove, build() / row.remove);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Starting preview server"), std::string::npos) << result.out;
  }
}

TEST_F(PreviewE2e, SigtermEndsTheServerWhileAResponseStreams) {
  e2e::PreviewServer server(BRISENDAL_PATH, build());
  ASSERT_TRUE(server.ready()) << server.output();
  EXPECT_EQ(e2e::http_request("GET", server.base() + "/").body, "<h1>home</h1>");

  const auto port = static_cast<unsigned short>(std::stoi(server.base().substr(server.base().rfind(':') + 1)));
  asio::io_context io;
  asio::ip::tcp::socket stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(stream, asio::buffer(std::string("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n")));
  // Every read has a deadline: a server that stops answering fails the test instead of hanging it.
  std::string seen;
  while (seen.find("tick") == std::string::npos)
    ASSERT_GT(e2e::read_within(stream.native_handle(), seen), 0) << seen;

  // A keep-alive connection left idle after its answer does not hold the stop either.
  asio::ip::tcp::socket idle(io);
  idle.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(idle, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string answered;
  while (answered.find("\r\n\r\nOK") == std::string::npos)
    ASSERT_GT(e2e::read_within(idle.native_handle(), answered), 0) << answered;

  EXPECT_EQ(server.stop(), 0) << server.output();
  const std::string out = server.output();
  EXPECT_NE(out.find("Preview server running!"), std::string::npos) << out;
  EXPECT_NE(out.find(" Received termination signal...\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Preview server stopped\n"), std::string::npos) << out;
  std::string rest;
  long got = 1;
  while (got > 0) got = e2e::read_within(stream.native_handle(), rest);
  EXPECT_EQ(got, 0) << "the server did not close the stream";
}

}  // namespace
