// RwLock: an asynchronous reader-writer lock, fair (FIFO: a waiting writer holds back later
// readers). Thread-safe; guards release on drop and may move between threads. Keep the data it
// guards beside it.
#pragma once

#include <optional>

#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"

namespace common::async {

class RwLockReadGuard {
 public:
  RwLockReadGuard() = default;
  explicit RwLockReadGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  bool owns_lock() const { return permit_.count() > 0; }
  void unlock() { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

class RwLockWriteGuard {
 public:
  RwLockWriteGuard() = default;
  explicit RwLockWriteGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  bool owns_lock() const { return permit_.count() > 0; }
  void unlock() { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

class RwLock {
 public:
  // Readers that may hold the lock at once.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access; waits behind any earlier writer.
  Task<RwLockReadGuard> read();
  // Exclusive access.
  Task<RwLockWriteGuard> write();
  std::optional<RwLockReadGuard> try_read();
  std::optional<RwLockWriteGuard> try_write();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace common::async
