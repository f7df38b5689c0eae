// Mutex: an asynchronous mutual-exclusion lock, granted in FIFO order; the guard unlocks on drop.
// Thread-safe; a guard may be moved to and released on another thread. Keep the data it guards
// beside it.
#pragma once

#include <optional>

#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"

namespace common::async {

class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  bool owns_lock() const { return permit_.count() > 0; }
  void unlock() { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits (FIFO) for the lock.
  Task<MutexGuard> lock();
  // Takes the lock now if it is free and nobody waits.
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace common::async
