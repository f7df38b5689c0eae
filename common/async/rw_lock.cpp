/*
 * Builds the reader-writer lock on one FIFO semaphore holding kMaxReaders permits: a reader takes
 * one, a writer takes them all, so a writer gets in only when no guard is out.
 */
#include "common/async/rw_lock.hpp"

namespace common::async {

RwLock::RwLock() : state_(std::make_shared<detail::SemaphoreState>(kMaxReaders)) {}

RwLock::~RwLock() { state_->close(); }

// Only the destructor closes the state; an acquire still queued then is a use-after-destroy.
Task<RwLockReadGuard> RwLock::read() {
  auto state = state_;
  auto permit = co_await state->acquire(1);
  if (!permit) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return RwLockReadGuard(std::move(*permit));
}

Task<RwLockWriteGuard> RwLock::write() {
  auto state = state_;
  // With two readers inside, kMaxReaders - 2 permits are free, so this queues, and later readers
  // queue behind it until both guards are gone.
  auto permit = co_await state->acquire(kMaxReaders);
  if (!permit) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return RwLockWriteGuard(std::move(*permit));
}

std::optional<RwLockReadGuard> RwLock::try_read() {
  if (auto permit = state_->try_acquire(1)) return RwLockReadGuard(std::move(*permit));
  return std::nullopt;
}

std::optional<RwLockWriteGuard> RwLock::try_write() {
  if (auto permit = state_->try_acquire(kMaxReaders)) return RwLockWriteGuard(std::move(*permit));
  return std::nullopt;
}

}  // namespace common::async
