// HTTP layer throughput: serves a 13-byte reply ("/hello") and a 54 KiB in-memory body ("/file",
// shared bytes, no copy) on N server threads until SIGINT/SIGTERM, for wrk to load (see
// http_vs_nginx.sh). With --smoke it answers a few requests of its own and exits.
#include <boost/asio/connect.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "common/async/scheduler.hpp"
#include "common/http/server.hpp"

namespace {

using common::async::Task;
using common::http::Reply;
using common::http::Request;
using tcp = boost::asio::ip::tcp;

// Serves two fixed GET routes from memory on a thread pool, so the figures show the HTTP layer and
// not disk access. main parses the options, builds the router, binds to loopback and starts the
// server. It then either runs smoke() against the bound port or blocks until a signal arrives, and
// both ways end with an awaited shutdown while the scheduler is still running.
constexpr std::size_t kFileBytes = 54 * 1024;

// Sends 100 requests one after another on a single connection, so it also checks keep-alive. The
// buffer outlives each response because a read may take in bytes beyond the current message. Wrong
// replies return false, while connect, write and read errors throw.
bool smoke(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 50; ++i) {
    for (std::string_view target : {"/hello", "/file"}) {
      std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: b\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(req));
      boost::beast::http::response<boost::beast::http::string_body> res;
      boost::beast::http::read(socket, buffer, res);
      // 13 is the length of "Hello, World!", the body of /hello.
      const std::size_t want = target == "/hello" ? 13 : kFileBytes;
      if (res.result_int() != 200 || res.body().size() != want) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::size_t threads = 4;
  bool smoke_run = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    else if (arg == "--threads" && i + 1 < argc) threads = static_cast<std::size_t>(std::atoi(argv[++i]));
    else if (arg == "--smoke") smoke_run = true;
    else if (arg.rfind("--benchmark", 0) == 0) {}  // accepted for the shared smoke-test command
    else {
      std::fprintf(stderr, "usage: http_bench [--port N] [--threads N] [--smoke]\n");
      return 2;
    }
  }
  auto file = std::make_shared<const std::string>(kFileBytes, 'f');
  common::http::Router router;
  router.get("/hello", [](Request&) -> Task<Reply> { co_return Reply::text(200, "Hello, World!"); })
      .get("/file", [file](Request&) -> Task<Reply> {
        co_return Reply::bytes(200, common::http::SharedBytes::of(file), "application/octet-stream");
      });
  common::async::MultiThreadScheduler sched(threads);
  auto server = common::http::Server::bind(
      sched.executor(), {tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)}, std::move(router));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->start();
  // With the default port 0 the system picks a free one, so the real number has to come from the
  // bound endpoint.
  const auto bound = (*server)->local_endpoints().front().port();
  if (smoke_run) {
    bool ok = smoke(bound);
    common::async::block_on(sched.executor(), (*server)->shutdown());
    std::printf("http_bench smoke: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
  }
  std::printf("listening on %u\n", bound);
  // Output to a pipe is normally block-buffered; without the flush a script waiting for this line
  // might not see it while the server runs.
  std::fflush(stdout);
  std::promise<void> stop;
  boost::asio::signal_set signals(sched.context(), SIGINT, SIGTERM);
  // The handler runs on a scheduler thread and only releases the main thread, which then does the
  // shutdown itself. Capturing stop by reference works because main is blocked on its future until
  // then.
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  common::async::block_on(sched.executor(), (*server)->shutdown());
  return 0;
}
