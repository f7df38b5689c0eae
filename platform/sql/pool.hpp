// Connection pool on one SQLite file: at most `max_connections`, at least `min_connections` kept
// open, bounded waits for a free connection, connection lifetime and idle limits. Shared by
// reference count and safe from any thread; statements run on the blocking pool via run().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "common/async/blocking_pool.hpp"
#include "common/async/clock.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "platform/error.hpp"
#include "platform/sql/connection.hpp"

namespace platform::sql {

struct PoolOptions {
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 2;
  std::chrono::milliseconds acquire_timeout{5000};
  std::optional<std::chrono::milliseconds> max_lifetime{std::chrono::milliseconds(300000)};
  std::optional<std::chrono::milliseconds> idle_timeout{std::chrono::milliseconds(600000)};
  // Clock for lifetime and idle checks (tests inject a manual one).
  std::shared_ptr<common::async::Clock> clock = common::async::Clock::steady();
};

// File path and mode of a connection URL "sqlite:PATH?mode=rwc" (modes ro, rw, rwc).
struct ConnectionUrl {
  std::string path;
  ConnectionOptions options;
  static error::PlatformResult<ConnectionUrl> parse(std::string_view url);
};

class Pool;

// A connection borrowed from the pool; returns to it when destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                   common::async::Clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  // Closes the connection instead of returning it (after an error that leaves it unusable).
  void discard() { discard_ = true; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  common::async::Clock::time_point created_;
  bool discard_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the minimum number of connections, then checks one out and back in. Blocking.
  static error::PlatformResult<std::shared_ptr<Pool>> open(std::string_view url, PoolOptions options);
  // The same, run on the blocking pool.
  static common::async::Task<error::PlatformResult<std::shared_ptr<Pool>>> connect(std::string url,
                                                                                  PoolOptions options);

  // Waits up to the acquire time-out, or until `deadline`, for a connection (blocking; call it
  // off the schedulers). Fails with the Database error timed_out() past it.
  error::PlatformResult<PooledConnection> acquire();
  error::PlatformResult<PooledConnection> acquire(std::chrono::steady_clock::time_point deadline);
  static error::PlatformError timed_out();

  // Runs f(Connection&) -> PlatformResult<T> with a pooled connection on the blocking pool and
  // resumes the caller on its own executor with the result. The acquire time-out covers the
  // whole wait for the connection, most of which is spent holding no thread.
  template <class F>
  common::async::Task<std::invoke_result_t<F&, Connection&>> run(F f);

  // Connections open now (busy and idle) and idle ones.
  std::size_t size() const;
  std::size_t idle_count() const;
  const PoolOptions& options() const { return options_; }

  Pool(std::string path, ConnectionOptions conn_options, PoolOptions options);

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> conn;
    common::async::Clock::time_point created;
    common::async::Clock::time_point last_used;
  };

  void release(std::unique_ptr<Connection> conn, common::async::Clock::time_point created, bool discard);
  bool expired(const Idle& idle, common::async::Clock::time_point now, std::size_t open) const;

  std::string path_;
  ConnectionOptions conn_options_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  std::size_t open_ = 0;   // connections open or being opened
  common::async::Semaphore slots_;  // one per connection; taken by run() before its thread
};

template <class F>
common::async::Task<std::invoke_result_t<F&, Connection&>> Pool::run(F f) {
  using R = std::invoke_result_t<F&, Connection&>;
  std::shared_ptr<Pool> self = shared_from_this();
  // A caller waits for a free connection here, holding no thread: the blocking pool carries at
  // most max_connections statements of this pool at a time, however many callers wait.
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  auto slot = co_await slots_.acquire_for(options_.acquire_timeout);
  if (!slot) {
    if (slot.error().kind() == common::async::AsyncError::Kind::TimedOut) co_return common::Err(timed_out());
    co_return common::Err(error::PlatformError::internal("database pool is shutting down"));
  }
  try {
    co_return co_await common::async::spawn_blocking([&self, &f, deadline]() -> R {
      auto lease = self->acquire(deadline);
      if (!lease.ok()) return common::Err(std::move(lease).error());
      return f(**lease);
    });
  } catch (const std::exception& e) {
    co_return common::Err(error::PlatformError::internal(std::string("database task failed: ") + e.what()));
  }
}

}  // namespace platform::sql
