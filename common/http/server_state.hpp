// Internal: the state a Server shares with its accept loops and connections — the router, the
// options, the listeners and the registry of open connections, from which a server at its
// connection limit closes the connections that have waited longest for a request.
// Thread rule: `connections` is guarded by `mutex` (a registered connection writes its own
// `waiting_since` without it); the counters are atomic; the rest is fixed after bind().
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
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

  // Open connections at once: the configured limit, or fewer when the process's open-file
  // limit would run out first.
  std::size_t connection_limit = 0;

  // One open connection. `waiting_since` is when it began to wait for a request head (steady
  // clock ticks), 0 while it serves a request or once it has been picked to close. A map node
  // stays in place until its connection deregisters, so the connection keeps a pointer to it.
  struct Registered {
    std::weak_ptr<Connection> connection;
    std::atomic<std::int64_t> waiting_since{0};
  };

  std::mutex mutex;
  std::unordered_map<std::uint64_t, Registered> connections;  // by `mutex`
  std::uint64_t next_id = 0;                                   // by `mutex`
  // Connections closed to make room since the last log line about it, and when that line was.
  std::uint64_t shed_unlogged = 0;                             // by `mutex`
  std::chrono::steady_clock::time_point shed_logged_at{};      // by `mutex`
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> accept_loops{0};
  std::atomic<bool> stopping{false};
  bool started = false;
  // Notified whenever a connection or an accept loop ends, and when stopping begins.
  async::Notify changed;

  void connection_ended(std::uint64_t id);
  std::vector<std::shared_ptr<Connection>> snapshot();
  // At the connection limit (or out of descriptors): asks the connections that have waited
  // longest for a request head, at most 32 of them, to close. Returns how many were asked; 0 when
  // every connection is serving a request. `why` names the limit in the log line (at most one
  // line every few seconds).
  std::size_t shed_waiting(std::string_view why);
};

}  // namespace common::http
