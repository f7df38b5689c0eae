/*
 * Hands out counted permits under one mutex and parks callers that cannot be served at once in a
 * FIFO queue. A parked waiter leaves by grant, cancellation, time-out or close; each path removes
 * it under mutex_, so only one of them decides its result. Completions start after the mutex is
 * unlocked, because dropping an unwanted permit comes back through release() and locks it again.
 * Permits share ownership of the state, so one that outlives its Semaphore can still be given
 * back.
 */
#include "common/async/semaphore.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace common::async {

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back first; overwriting the fields without this would lose them
    // for good.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Both fields are emptied before the call, so a second release() or the destructor finds nothing
  // to return. The local pointer keeps the state alive during the call even if this permit was its
  // last owner.
  auto state = std::move(state_);
  std::size_t n = std::exchange(count_, 0);
  if (state && n > 0) state->release(n);
}

void SemaphorePermit::forget() {
  // With the count at 0 the destructor returns nothing, so available_ stays lower by the forgotten
  // amount.
  state_.reset();
  count_ = 0;
}

namespace detail {

std::optional<SemaphorePermit> SemaphoreState::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  // A non-empty queue refuses even a request that would fit: with 3 free and a waiter for 5 at the
  // head, a call for 1 fails, so small requests cannot starve the large one.
  if (closed_ || !waiters_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return SemaphorePermit(shared_from_this(), n);
}

Task<std::optional<SemaphorePermit>> SemaphoreState::acquire(std::size_t n) {
  auto [permit, timed_out] = co_await acquire_timed(n, nullptr);
  co_return std::move(permit);
}

boost::asio::awaitable<std::tuple<std::optional<SemaphorePermit>, bool>>
SemaphoreState::acquire_timed(std::size_t n, boost::asio::steady_timer* timer) {
  // The checks and the push happen under one lock; otherwise a release() between them could find
  // no waiter, and this one would then sleep beside free permits.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(error_code, std::optional<SemaphorePermit>, bool)>(
      [self = shared_from_this(), n, timer](auto handler) {
        std::weak_ptr<SemaphoreState> weak = self;
        std::unique_lock lock(self->mutex_);
        // A permit handed to a waiter whose cancellation arrives late is destroyed with the
        // discarded result, which gives it back to the next waiter.
        auto op = self->waiters_.make(std::move(handler), n, [weak](std::uint64_t id) {
          auto s = weak.lock();
          return s && s->cancel(id);
        });
        if (self->closed_) {
          lock.unlock();
          op->complete(error_code{}, std::nullopt, false);
        } else if (self->waiters_.empty() && self->available_ >= n) {
          self->available_ -= n;
          lock.unlock();
          op->complete(error_code{}, SemaphorePermit(self, n), false);
        } else {
          // The time-out and a grant meet under the mutex: whichever takes the waiter from the
          // queue first decides, so a permit is never both granted and timed out. The wait starts
          // before the waiter is queued: once queued, it may complete and the caller's timer go.
          if (timer) {
            timer->async_wait([weak, id = op->id](error_code ec) {
              auto s = weak.lock();
              // An error means the timer was cancelled, as when the caller's timer is destroyed
              // after a grant. An expiry that was already on its way finds the id gone from the
              // queue and does nothing.
              if (!ec && s) s->time_out(id);
            });
          }
          self->waiters_.push(std::move(op));
        }
      },
      boost::asio::use_awaitable);
}

// The caller holds mutex_ and completes the ops after unlocking. Granting stops at the first
// waiter that does not fit: with 4 free and waiters for 1, 5 and 1, the first is served, 3 stay
// free, and the last waits behind the 5.
void SemaphoreState::grant_locked(std::deque<std::pair<Waiters::OpPtr, std::size_t>>& out) {
  while (!waiters_.empty() && waiters_.front().payload <= available_) {
    std::size_t n = waiters_.front().payload;
    available_ -= n;
    out.emplace_back(waiters_.pop_front(), n);
  }
}

void SemaphoreState::release(std::size_t n) {
  std::deque<std::pair<Waiters::OpPtr, std::size_t>> granted;
  {
    std::lock_guard lock(mutex_);
    // There is no upper limit: permits that were never acquired simply raise the total, which is
    // how add_permits() grows the semaphore.
    available_ += n;
    grant_locked(granted);
  }
  for (auto& [op, count] : granted) {
    op->complete(error_code{}, SemaphorePermit(shared_from_this(), count), false);
  }
}

bool SemaphoreState::cancel(std::uint64_t id) {
  std::deque<std::pair<Waiters::OpPtr, std::size_t>> granted;
  Waiters::OpPtr op;
  {
    std::lock_guard lock(mutex_);
    op = waiters_.take(id);
    // A grant, time-out or close took the waiter first and completes it, so the cancellation is
    // reported as having had no effect.
    if (!op) return false;
    // A large waiter leaving the head may unblock smaller ones behind it.
    grant_locked(granted);
  }
  op->abort();
  for (auto& [g, count] : granted)
    g->complete(error_code{}, SemaphorePermit(shared_from_this(), count), false);
  return true;
}

void SemaphoreState::close() {
  std::deque<Waiters::OpPtr> waiting;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section that empties the queue, so no acquire can park after the
    // sweep and be left waiting. Permits returned later still raise available_, but closed_ keeps
    // them from being handed out.
    closed_ = true;
    waiting = waiters_.take_all();
  }
  for (auto& op : waiting) op->complete(error_code{}, std::nullopt, false);
}

void SemaphoreState::time_out(std::uint64_t id) {
  std::deque<std::pair<Waiters::OpPtr, std::size_t>> granted;
  Waiters::OpPtr op;
  {
    std::lock_guard lock(mutex_);
    op = waiters_.take(id);
    if (!op) return;
    // The expired waiter may have blocked the queue: with 3 free and waiters for 5 and 2, removing
    // the 5 lets the 2 through and leaves 1.
    grant_locked(granted);
  }
  op->complete(error_code{}, std::nullopt, true);
  for (auto& [g, count] : granted)
    g->complete(error_code{}, SemaphorePermit(shared_from_this(), count), false);
}

bool SemaphoreState::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SemaphoreState::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace detail

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() { state_->close(); }

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  return state_->try_acquire(n);
}

Task<Result<SemaphorePermit, AsyncError>> Semaphore::acquire(std::size_t n) {
  auto state = state_;  // the coroutine must not touch `this` after suspending
  auto permit = co_await state->acquire(n);
  if (!permit) co_return Err(AsyncError::closed());
  co_return std::move(*permit);
}

Task<Result<SemaphorePermit, AsyncError>> Semaphore::acquire_for(
    std::chrono::steady_clock::duration timeout, std::size_t n) {
  auto state = state_;
  // A free permit is taken without creating a timer, so even a zero time-out succeeds when nobody
  // waits ahead.
  if (auto permit = state->try_acquire(n)) co_return std::move(*permit);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto [permit, timed_out] = co_await state->acquire_timed(n, &timer);
  // The permit is empty after a time-out as well as after a close, so the flag has to be tested
  // first.
  if (timed_out) co_return Err(AsyncError::timed_out());
  if (!permit) co_return Err(AsyncError::closed());
  co_return std::move(*permit);
}

void Semaphore::add_permits(std::size_t n) { state_->release(n); }

std::size_t Semaphore::available_permits() const { return state_->available(); }

void Semaphore::close() { state_->close(); }

bool Semaphore::is_closed() const { return state_->is_closed(); }

}  // namespace common::async
