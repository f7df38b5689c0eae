// Semaphore: a fair asynchronous counting semaphore (waiters served strictly in arrival order);
// thread-safe; permits are owned RAII values that keep the semaphore's state alive and give back on
// drop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "common/async/detail/pending_op.hpp"
#include "common/async/error.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"

namespace common::async {

namespace detail {
class SemaphoreState;
}

// Permits taken from a Semaphore; returned when destroyed or release()d. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Number of permits held (0 for an empty or released permit).
  std::size_t count() const { return count_; }
  // Gives the permits back now (to the longest waiter first).
  void release();
  // Drops the permits without giving them back (the semaphore shrinks).
  void forget();

 private:
  friend class detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

namespace detail {

// Shared state of Semaphore, Mutex and RwLock. Guarded by `mutex_`.
class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
 public:
  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  std::optional<SemaphorePermit> try_acquire(std::size_t n);
  // Completes with the permits, or nullopt once the semaphore is closed.
  Task<std::optional<SemaphorePermit>> acquire(std::size_t n);
  // As acquire; when `timer` (if any) expires first, completes with nullopt and true instead.
  // The timer belongs to the caller, who keeps it alive until the operation completes.
  boost::asio::awaitable<std::tuple<std::optional<SemaphorePermit>, bool>> acquire_timed(
      std::size_t n, boost::asio::steady_timer* timer);
  void release(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  using Waiters = WaitList<std::size_t, std::optional<SemaphorePermit>, bool>;
  bool cancel(std::uint64_t id);
  void time_out(std::uint64_t id);
  // Hands permits to waiters at the head of the queue; returns the ops to complete.
  void grant_locked(std::deque<std::pair<Waiters::OpPtr, std::size_t>>& out);

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  Waiters waiters_;
};

}  // namespace detail

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  // Closes the semaphore: waiters still queued get AsyncError::Closed. Owned permits stay valid.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n permits now if they are free and nobody waits ahead; never waits.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  // Waits in FIFO order for n permits; AsyncError::Closed when the semaphore is closed.
  Task<Result<SemaphorePermit, AsyncError>> acquire(std::size_t n = 1);
  // As acquire, giving up after `timeout` with AsyncError::TimedOut. Cancellation-safe: permits
  // granted to a waiter that has already given up go back to the next waiter.
  Task<Result<SemaphorePermit, AsyncError>> acquire_for(std::chrono::steady_clock::duration timeout,
                                                        std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  // Fails every queued and later acquire with AsyncError::Closed.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace common::async
