// Internal: the state a Server shares with its accept loops and connections — the router, the
// options, the listeners and the registry of open connections.
// Thread rule: `connections` is guarded by `mutex`; the counters are atomic; the rest is fixed
// after bind().
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/async/notify.hpp"
#include "common/http/server.hpp"

namespace common::http {

class Connection;

struct Server::State {
  State(async::Executor ex, Router r, ServerOptions o);

  async::Executor executor;
  // The server's event loops, when it has them: accepted sockets go to them in turn.
  std::vector<async::Executor> loops;
  std::size_t next_loop = 0;  // by `mutex`
  bool loops_gone = false;    // by `mutex`: the loops have been stopped
  Router router;
  ServerOptions options;
  std::shared_ptr<spdlog::logger> log;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;

  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;  // by `mutex`
  std::uint64_t next_id = 0;                                                  // by `mutex`
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> accept_loops{0};
  std::atomic<bool> stopping{false};
  bool started = false;
  // Notified whenever a connection or an accept loop ends, and when stopping begins.
  async::Notify changed;

  void connection_ended(std::uint64_t id);
  std::vector<std::shared_ptr<Connection>> snapshot();
};

}  // namespace common::http
