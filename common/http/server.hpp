// Server: serves a Router over HTTP/1.1 on the given addresses with the multi-threaded scheduler:
// one coroutine per connection on its own strand (or on one event loop of the server's own),
// keep-alive and pipelined requests answered in order, HTTP/1.0, limits on head size and time,
// idle time, open connections, and a graceful shutdown with a bounded drain time.
// Thread rule: bind() and local_endpoints() from any thread; start() once; shutdown() may be awaited
// from any executor, once; the destructor not from a connection's thread. Connections live on
// strands of the executor given to bind(), or each on one of the server's event loops; with those,
// the destructor closes the connections still open and returns once every task that ran on the
// loops has ended (work a handler starts that outlives its request belongs elsewhere).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async/event_loops.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/http/error.hpp"
#include "common/http/router.hpp"
#include "common/result.hpp"

namespace common::http {

struct ServerOptions {
  // Request line plus headers; a larger head is answered 431 and the connection closed.
  std::size_t max_header_bytes = 64 * 1024;
  // Time for a request head to arrive once its first byte has come (a slow client is closed).
  std::chrono::milliseconds head_timeout{30'000};
  // Time a keep-alive connection may sit without a new request, and a body read may wait.
  std::chrono::milliseconds idle_timeout{75'000};
  // Time a request body may take to arrive: this much from its first read, plus one second per
  // `min_body_rate` bytes received (a slower body is answered 408 and its connection closed).
  std::chrono::milliseconds body_timeout{30'000};
  std::uint64_t min_body_rate = 16 * 1024;
  // Time a reply write may make no progress before the client is dropped.
  std::chrono::milliseconds write_timeout{120'000};
  // Open connections (fewer when the open-file limit leaves room for fewer); past it, the
  // connections that have waited longest for a request are closed to admit new ones, and while
  // every connection serves a request, new ones wait in the listen backlog.
  std::size_t max_connections = 10'000;
  // How long shutdown() lets running exchanges finish before closing them.
  std::chrono::milliseconds drain_time{10'000};
  // Request log lines (method, path without query, status, time) at INFO when true, else DEBUG.
  bool log_requests = false;
  // Logger name of the request lines.
  std::string log_target = "http";
  // Event loops of the server's own, each one thread: a connection stays on the loop it was
  // handed to when accepted (round robin) and its handlers run there, with no strand and no queue
  // shared between threads. 0: connections run on strands of the executor given to bind().
  std::size_t event_loops = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds every endpoint (port 0: any free port). Bind with the first failure's text.
  static Result<std::shared_ptr<Server>, HttpError> bind(
      async::Executor executor, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
      Router router, ServerOptions options = {});
  // Resolves "host" and binds the first address that takes "port"; Bind with the last failure's
  // text ("could not resolve to any address" when nothing resolves).
  static Result<std::shared_ptr<Server>, HttpError> bind_first(async::Executor executor,
                                                               const std::string& host,
                                                               std::uint16_t port, Router router,
                                                               ServerOptions options = {});
  // Binds 127.0.0.1 and [::1] on one port (port 0: any free port, the one 127.0.0.1 got). A machine
  // without IPv6 loopback keeps the IPv4 listener alone; any other failure of either is Bind.
  static Result<std::shared_ptr<Server>, HttpError> bind_loopback(async::Executor executor,
                                                                  std::uint16_t port, Router router,
                                                                  ServerOptions options = {});
  ~Server();

  // The bound addresses, with the ports actually taken.
  const std::vector<boost::asio::ip::tcp::endpoint>& local_endpoints() const;
  // Starts accepting.
  void start();
  // Stops accepting, closes idle connections at once, lets running exchanges finish within the
  // drain time, then closes the rest; returns once every connection has ended.
  async::Task<void> shutdown();
  // Connections open now.
  std::size_t open_connections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  // Declared after state_: the loops stop (and drop what they still hold) before the state goes.
  std::unique_ptr<async::EventLoops> loops_;
};

}  // namespace common::http
