#include "common/async/mutex.hpp"

namespace common::async {

Mutex::Mutex() : state_(std::make_shared<detail::SemaphoreState>(1)) {}

Mutex::~Mutex() { state_->close(); }

Task<MutexGuard> Mutex::lock() {
  auto state = state_;
  auto permit = co_await state->acquire(1);
  // Only the destructor closes the state; a lock still queued then is a use-after-destroy.
  if (!permit) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return MutexGuard(std::move(*permit));
}

std::optional<MutexGuard> Mutex::try_lock() {
  if (auto permit = state_->try_acquire(1)) return MutexGuard(std::move(*permit));
  return std::nullopt;
}

}  // namespace common::async
