/*
 * Lends SQLite connections to concurrent callers as PooledConnection leases, whose destructor
 * hands them back through release(). mu_ guards idle_ and open_; acquire() and release() drop it
 * while a connection is opened or closed, and cv_ tells waiters that a connection became idle or
 * that room was freed. A pool must be owned by a shared_ptr, because each lease keeps its pool
 * alive through shared_from_this().
 */
#include "platform/sql/pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace platform::sql {

using error::PlatformError;
using error::PlatformResult;

PlatformResult<ConnectionUrl> ConnectionUrl::parse(std::string_view url) {
  constexpr std::string_view kScheme = "sqlite:";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return common::Err(sql_error(SQLITE_MISUSE, "unsupported connection URL: " + std::string(url)));
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  ConnectionUrl out;
  std::size_t q = rest.rfind("?mode=");
  if (q != std::string_view::npos) {
    std::string_view mode = rest.substr(q + 6);
    if (mode == "ro") {
      out.options.read_write = false;
      out.options.create = false;
    } else if (mode == "rw") {
      out.options.create = false;
    } else if (mode != "rwc") {
      return common::Err(sql_error(SQLITE_MISUSE, "unknown value for `mode`: " + std::string(mode)));
    }
    rest = rest.substr(0, q);
  } else {
    out.options.create = false;
  }
  out.path = std::string(rest);
  return out;
}

Pool::Pool(std::string path, ConnectionOptions conn_options, PoolOptions options)
    : path_(std::move(path)),
      conn_options_(conn_options),
      options_(std::move(options)),
      slots_(std::max<std::size_t>(options_.max_connections, 1)) {
  if (!options_.clock) options_.clock = common::async::Clock::steady();
  // A minimum above the maximum would make open() wait for connections it may not open: with a
  // minimum of 5 and a maximum of 3, its fourth acquire() would time out.
  options_.min_connections = std::min(options_.min_connections, options_.max_connections);
}

PlatformResult<std::shared_ptr<Pool>> Pool::open(std::string_view url, PoolOptions options) {
  if (options.max_connections == 0) {
    return common::Err(PlatformError::configuration("a connection pool needs at least 1 connection"));
  }
  auto parsed = ConnectionUrl::parse(url);
  if (!parsed.ok()) return common::Err(std::move(parsed).error());
  ConnectionOptions conn_options = parsed->options;
  // Writers through other connections (this pool's or another pool's on the same file) are
  // waited for at least as long as a caller waits for a connection.
  conn_options.busy_timeout_ms = std::max<std::int64_t>(options.acquire_timeout.count(), 5000);
  auto pool = std::make_shared<Pool>(std::move(parsed)->path, conn_options, std::move(options));
  {
    // Holding the leases until the block ends makes each acquire() open a new connection; dropped
    // at once, the first would simply be lent out again by the second call.
    std::vector<PooledConnection> opened;
    for (std::uint32_t i = 0; i < pool->options_.min_connections; ++i) {
      auto c = pool->acquire();
      if (!c.ok()) return common::Err(std::move(c).error());
      opened.push_back(std::move(c).value());
    }
  }
  // With a minimum of 0 this is the first connection opened, so a file that cannot be opened is
  // reported here.
  auto check = pool->acquire();
  if (!check.ok()) return common::Err(std::move(check).error());
  return pool;
}

common::async::Task<PlatformResult<std::shared_ptr<Pool>>> Pool::connect(std::string url, PoolOptions options) {
  try {
    co_return co_await common::async::spawn_blocking(
        [&]() -> PlatformResult<std::shared_ptr<Pool>> { return open(url, std::move(options)); });
  } catch (const std::exception& e) {
    co_return common::Err(PlatformError::internal(std::string("database task failed: ") + e.what()));
  }
}

// The lifetime limit applies even at the minimum. `open` still counts this connection: with a
// minimum of 2, one past its idle limit goes when 3 are open and stays when 2 are.
bool Pool::expired(const Idle& idle, common::async::Clock::time_point now, std::size_t open) const {
  if (options_.max_lifetime && now - idle.created >= *options_.max_lifetime) return true;
  // Idle connections are closed only above the minimum.
  if (options_.idle_timeout && open > options_.min_connections && now - idle.last_used >= *options_.idle_timeout) {
    return true;
  }
  return false;
}

PlatformError Pool::timed_out() {
  return sql_error(SQLITE_BUSY, "pool timed out while waiting for an open connection");
}

PlatformResult<PooledConnection> Pool::acquire() {
  return acquire(std::chrono::steady_clock::now() + options_.acquire_timeout);
}

PlatformResult<PooledConnection> Pool::acquire(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto now = options_.clock->now();
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (expired(idle, now, open_)) {
        --open_;
        lock.unlock();
        idle.conn.reset();  // close outside the lock
        lock.lock();
        cv_.notify_one();
        continue;
      }
      return PooledConnection(shared_from_this(), std::move(idle.conn), idle.created);
    }
    if (open_ < options_.max_connections) {
      // Counted before the lock is dropped, so callers arriving during the open cannot push the
      // count past the maximum.
      ++open_;
      lock.unlock();
      auto conn = Connection::open(path_, conn_options_);
      if (!conn.ok()) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return common::Err(std::move(conn).error());
      }
      return PooledConnection(shared_from_this(), std::move(conn).value(), options_.clock->now());
    }
    // The deadline counts only when there is nothing to hand out: an idle connection or free room
    // that appears as the wait times out is still used on the next pass.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections) {
      return common::Err(timed_out());
    }
  }
}

void Pool::release(std::unique_ptr<Connection> conn, common::async::Clock::time_point created, bool discard) {
  auto now = options_.clock->now();
  std::unique_lock lock(mu_);
  bool too_old = options_.max_lifetime && now - created >= *options_.max_lifetime;
  if (discard || too_old) {
    --open_;
    lock.unlock();
    conn.reset();
    cv_.notify_one();
    return;
  }
  // `created` is carried over unchanged, so the lifetime runs across leases, while the idle time
  // starts again here.
  idle_.push_back(Idle{std::move(conn), created, now});
  lock.unlock();
  cv_.notify_one();
}

PooledConnection::~PooledConnection() {
  // A moved-from lease holds null pointers and returns nothing, so a connection is released once.
  if (pool_ && conn_) pool_->release(std::move(conn_), created_, discard_);
}

std::size_t Pool::size() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace platform::sql
