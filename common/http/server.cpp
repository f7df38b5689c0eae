#include "common/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/async/timer.hpp"
#include "common/http/connection.hpp"
#include "common/http/server_state.hpp"
#include "common/log.hpp"

namespace common::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Connections the process's open-file limit leaves room for: three quarters of its descriptors,
// the rest kept for files, databases, pipes and event loops. Unbounded when the limit is.
std::size_t descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto soft = static_cast<std::uint64_t>(limit.rlim_cur);
  const std::uint64_t reserve = std::max<std::uint64_t>(soft / 4, 64);
  return soft > reserve ? static_cast<std::size_t>(soft - reserve) : 1;
}

// Connections asked to close at once when the server is full, at most: enough that a flood's next
// connections find room without a scan each, few enough to leave most waiting clients be.
constexpr std::size_t kShedBatch = 32;
// At most one log line about closing connections to make room in this time.
constexpr std::chrono::seconds kShedLogEvery{5};

}  // namespace

Server::State::State(async::Executor ex, Router r, ServerOptions o)
    : executor(std::move(ex)),
      router(std::move(r)),
      options(std::move(o)),
      log(common::log::get(options.log_target)) {
  connection_limit = std::max<std::size_t>(1, std::min(options.max_connections, descriptor_room()));
  if (connection_limit < options.max_connections)
    log->debug("the open-file limit leaves room for {} connections (of {})", connection_limit,
               options.max_connections);
}

void Server::State::connection_ended(std::uint64_t id) {
  {
    std::lock_guard lock(mutex);
    connections.erase(id);
  }
  open.fetch_sub(1);
  changed.notify_waiters();
}

std::vector<std::shared_ptr<Connection>> Server::State::snapshot() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mutex);
  out.reserve(connections.size());
  for (auto& [id, entry] : connections) {
    if (auto c = entry.connection.lock()) out.push_back(std::move(c));
  }
  return out;
}

std::size_t Server::State::shed_waiting(std::string_view why) {
  std::vector<std::pair<std::int64_t, std::shared_ptr<Connection>>> picked;
  {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::int64_t, Registered*>> waiting;
    waiting.reserve(connections.size());
    for (auto& [id, entry] : connections) {
      const std::int64_t since = entry.waiting_since.load(std::memory_order_relaxed);
      if (since != 0) waiting.emplace_back(since, &entry);
    }
    // An eighth of the waiting ones, at least one and at most a batch.
    const std::size_t count = std::min(waiting.size(), std::clamp<std::size_t>(waiting.size() / 8, 1, kShedBatch));
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count), waiting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i) {
      auto& [since, entry] = waiting[i];
      // Claimed only if it still waits as it did: one that began a request meanwhile is left be.
      std::int64_t expected = since;
      if (!entry->waiting_since.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) continue;
      if (auto c = entry->connection.lock()) picked.emplace_back(since, std::move(c));
    }
    shed_unlogged += picked.size();
    const auto now = std::chrono::steady_clock::now();
    if (now - shed_logged_at >= kShedLogEvery) {
      shed_logged_at = now;
      if (picked.empty()) {
        log->warn("{}: every connection is serving a request, new ones wait", why);
      } else {
        log->warn("{}: closed {} connections that waited longest for a request, to make room", why,
                  shed_unlogged);
      }
      shed_unlogged = 0;
    }
  }
  for (auto& [since, c] : picked) asio::post(c->executor(), [c, since] { c->shed(since); });
  return picked.size();
}

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Result<std::unique_ptr<tcp::acceptor>, HttpError> open_acceptor(const async::Executor& ex,
                                                                 const tcp::endpoint& ep,
                                                                 boost::system::error_code& ec) {
  auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(ex));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(HttpError::bind(endpoint_text(ep) + ": " + ec.message()));
  return acc;
}

Result<std::unique_ptr<tcp::acceptor>, HttpError> open_acceptor(const async::Executor& ex,
                                                                 const tcp::endpoint& ep) {
  boost::system::error_code ec;
  return open_acceptor(ex, ep, ec);
}

// While the server is full and a client waits to be accepted: the connections that have waited
// longest for a request make room (one that serves a request is never cut). The wait ends when a
// connection ends, or after a while, to look again for connections that have since become idle.
async::Task<void> make_room(Server::State& st, std::string_view why) {
  st.shed_waiting(why);
  co_await (st.changed.notified() || async::sleep_for(std::chrono::milliseconds(100)));
}

async::Task<void> accept_loop(std::shared_ptr<Server::State> st, std::size_t index) {
  auto& acc = *st->acceptors[index];
  const std::string at_limit = fmt::format("connection limit ({}) reached", st->connection_limit);
  while (!st->stopping) {
    if (st->open.load() >= st->connection_limit) {
      // Full: room is made only for a client that is there, waiting to be accepted.
      auto [wait_ec] = co_await acc.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (st->stopping || wait_ec == asio::error::operation_aborted || !acc.is_open()) break;
      if (wait_ec) {
        st->log->warn("accept failed: {}", wait_ec.message());
        co_await async::sleep_for(std::chrono::milliseconds(50));
      } else if (st->open.load() >= st->connection_limit) {
        co_await make_room(*st, at_limit);
      }
      continue;
    }
    // Named first: g++ 12 may destroy a temporary built inside co_await twice.
    const async::Executor socket_executor =
        st->loops.empty() ? async::Executor(asio::make_strand(st->executor)) : st->executor;
    auto [ec, accepted] = co_await acc.async_accept(socket_executor, asio::as_tuple(asio::use_awaitable));
    if (st->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) break;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of descriptors below the connection limit: room is made the same way.
        const std::string why = "out of file descriptors (" + ec.message() + ")";
        co_await make_room(*st, why);
        continue;
      }
      // A connection reset before it was taken, or another passing failure: wait a little, go on.
      st->log->warn("accept failed: {}", ec.message());
      co_await async::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    boost::system::error_code opt_ec;
    accepted.set_option(tcp::no_delay(true), opt_ec);
    // Registered and started under the mutex, so the server's event loops (which its destructor
    // ends under that mutex) are alive while a socket moves onto one.
    std::lock_guard lock(st->mutex);
    if (st->loops_gone) break;
    auto start = [&](tcp::socket socket) {
      const std::uint64_t id = st->next_id++;
      auto& entry = st->connections[id];
      auto conn = std::make_shared<Connection>(st, std::move(socket), id, entry.waiting_since);
      entry.connection = conn;
      st->open.fetch_add(1);
      Connection::start(std::move(conn));
    };
    if (st->loops.empty()) {
      start(std::move(accepted));
      continue;
    }
    // The connection's handlers all run on one event loop: its socket moves there.
    tcp::socket on_loop(st->loops[st->next_loop++ % st->loops.size()]);
    const auto fd = accepted.release(opt_ec);
    if (opt_ec) {
      accepted.close(opt_ec);
      continue;
    }
    on_loop.assign(st->endpoints[index].protocol(), fd, opt_ec);
    if (opt_ec) {
      ::close(fd);
      continue;
    }
    start(std::move(on_loop));
  }
  st->accept_loops.fetch_sub(1);
  st->changed.notify_waiters();
}

async::Task<void> drain(std::shared_ptr<Server::State> st) {
  auto busy = [&] { return st->open.load() > 0 || st->accept_loops.load() > 0; };
  const auto deadline = std::chrono::steady_clock::now() + st->options.drain_time;
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    co_await (st->changed.notified() || async::sleep_until(deadline));
  }
  if (busy()) {
    for (auto& c : st->snapshot()) asio::post(c->executor(), [c] { c->force_close(); });
  }
  while (busy()) co_await st->changed.notified();
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (state_->options.event_loops > 0) {
    loops_ = std::make_unique<async::EventLoops>(state_->options.event_loops);
    for (std::size_t i = 0; i < loops_->size(); ++i) state_->loops.push_back(loops_->executor(i));
  }
}

Server::~Server() {
  if (!loops_) return;
  {
    // No accepted socket moves onto a loop from here on; the accept loops end at their next turn.
    std::lock_guard lock(state_->mutex);
    state_->loops_gone = true;
    state_->stopping = true;
  }
  for (auto& acc : state_->acceptors) {
    auto* a = acc.get();
    asio::post(a->get_executor(), [a, st = state_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  // Connections still open (no shutdown, or one that gave up) are closed on their own loops;
  // the loops then run until every task on them has ended before their threads are joined.
  for (auto& c : state_->snapshot()) asio::post(c->executor(), [c] { c->force_close(); });
  loops_.reset();
}

Result<std::shared_ptr<Server>, HttpError> Server::bind(async::Executor executor,
                                                        const std::vector<tcp::endpoint>& endpoints,
                                                        Router router, ServerOptions options) {
  auto st = std::make_shared<State>(executor, std::move(router), std::move(options));
  for (const auto& ep : endpoints) {
    auto acc = open_acceptor(executor, ep);
    if (!acc.ok()) return Err(std::move(acc).error());
    boost::system::error_code ec;
    st->endpoints.push_back((*acc)->local_endpoint(ec));
    st->acceptors.push_back(std::move(acc).value());
  }
  return std::shared_ptr<Server>(new Server(std::move(st)));
}

Result<std::shared_ptr<Server>, HttpError> Server::bind_loopback(async::Executor executor,
                                                                 std::uint16_t port, Router router,
                                                                 ServerOptions options) {
  auto v4 = open_acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!v4.ok()) return Err(std::move(v4).error());
  boost::system::error_code ec;
  const tcp::endpoint v4_end = (*v4)->local_endpoint(ec);
  auto st = std::make_shared<State>(executor, std::move(router), std::move(options));
  st->endpoints.push_back(v4_end);
  st->acceptors.push_back(std::move(v4).value());
  auto v6 = open_acceptor(executor, tcp::endpoint(asio::ip::address_v6::loopback(), v4_end.port()), ec);
  if (v6.ok()) {
    st->endpoints.push_back((*v6)->local_endpoint(ec));
    st->acceptors.push_back(std::move(v6).value());
  } else if (ec != asio::error::address_family_not_supported &&
             ec != boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category())) {
    return Err(std::move(v6).error());
  }
  return std::shared_ptr<Server>(new Server(std::move(st)));
}

Result<std::shared_ptr<Server>, HttpError> Server::bind_first(async::Executor executor,
                                                              const std::string& host,
                                                              std::uint16_t port, Router router,
                                                              ServerOptions options) {
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Err(HttpError::bind(host + ":" + std::to_string(port) + ": " + ec.message()));
  std::optional<HttpError> last;
  for (const auto& entry : results) {
    auto acc = open_acceptor(executor, entry.endpoint());
    if (!acc.ok()) {
      last = std::move(acc).error();
      continue;
    }
    auto st = std::make_shared<State>(executor, std::move(router), std::move(options));
    st->endpoints.push_back((*acc)->local_endpoint(ec));
    st->acceptors.push_back(std::move(acc).value());
    return std::shared_ptr<Server>(new Server(std::move(st)));
  }
  if (last) return Err(std::move(*last));
  return Err(HttpError::bind(host + ":" + std::to_string(port) + ": could not resolve to any address"));
}

const std::vector<tcp::endpoint>& Server::local_endpoints() const { return state_->endpoints; }

void Server::start() {
  if (state_->started) return;
  state_->started = true;
  for (std::size_t i = 0; i < state_->acceptors.size(); ++i) {
    state_->accept_loops.fetch_add(1);
    asio::co_spawn(state_->acceptors[i]->get_executor(), accept_loop(state_, i), asio::detached);
  }
}

async::Task<void> Server::shutdown() {
  auto st = state_;
  st->stopping = true;
  for (auto& acc : st->acceptors) {
    auto* a = acc.get();
    asio::post(a->get_executor(), [a, st] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  st->changed.notify_waiters();
  for (auto& c : st->snapshot()) asio::post(c->executor(), [c] { c->begin_close(); });
  co_await asio::co_spawn(asio::make_strand(st->executor), drain(st), asio::use_awaitable);
}

std::size_t Server::open_connections() const { return state_->open.load(); }

}  // namespace common::http
