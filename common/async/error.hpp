// AsyncError: the one error type of the async primitives (closed channel or semaphore, time-out,
// a blocking job refused by the pool); each kind carries its fixed text.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace common::async {

class AsyncError {
 public:
  enum class Kind {
    Closed,        // "closed"
    TimedOut,      // "timed out"
    PoolFull,      // "blocking pool is full: all {max_threads} threads are busy"
    PoolShutDown,  // "blocking pool is shut down"
    ThreadStart,   // "failed to start a blocking-pool thread: {detail}"
  };

  static AsyncError closed() { return AsyncError(Kind::Closed); }
  static AsyncError timed_out() { return AsyncError(Kind::TimedOut); }
  static AsyncError pool_full(std::size_t max_threads) {
    AsyncError e(Kind::PoolFull);
    e.max_threads_ = max_threads;
    return e;
  }
  static AsyncError pool_shut_down() { return AsyncError(Kind::PoolShutDown); }
  static AsyncError thread_start(std::string detail) {
    AsyncError e(Kind::ThreadStart);
    e.detail_ = std::move(detail);
    return e;
  }

  Kind kind() const { return kind_; }
  // Display form: the kind's fixed text.
  std::string message() const;
  std::string to_string() const { return message(); }
  // Debug form: Closed, PoolFull { max_threads: 4 }, ThreadStart("...").
  std::string debug() const;

  friend bool operator==(const AsyncError& a, const AsyncError& b) {
    return a.kind_ == b.kind_ && a.max_threads_ == b.max_threads_ && a.detail_ == b.detail_;
  }

 private:
  explicit AsyncError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t max_threads_ = 0;
  std::string detail_;
};

// Thrown into a coroutine awaiting spawn_blocking when the pool refuses the job.
class BlockingPoolError : public std::runtime_error {
 public:
  explicit BlockingPoolError(AsyncError error)
      : std::runtime_error(error.message()), error_(std::move(error)) {}
  const AsyncError& error() const { return error_; }

 private:
  AsyncError error_;
};

}  // namespace common::async
