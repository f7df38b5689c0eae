/*
 * Limits the bytes that request bodies may hold together, with an atomic counter shared by the
 * leases on one budget. A BodyLease asks for the difference when it grows and gives its whole
 * holding back on release. Tickets order the requests: while some wait, a younger ticket may not
 * take room ahead of the oldest waiter. If the waiters themselves hold all the room in use, the
 * youngest one holding bytes is refused.
 */
#include "common/http/body_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/async/timer.hpp"

namespace common::http {

namespace {

// The environment value counts only if the whole text is a positive number, and it is not capped.
// Otherwise the budget is a quarter of physical memory, at most 512 MiB: 1 GiB of memory gives 256
// MiB.
std::uint64_t default_capacity() {
  constexpr std::uint64_t kMax = std::uint64_t{512} << 20;
  if (const char* env = std::getenv("BRISENDAL_REQUEST_BODY_BUDGET")) {
    std::string_view text(env);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) return value;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kMax;
  return std::min(kMax, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4);
}

}  // namespace

BodyBudget& BodyBudget::process() {
  static BodyBudget budget(default_capacity());
  return budget;
}

bool BodyBudget::try_take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from capacity_ avoids the overflow that used + bytes could have. A failed
    // exchange reloads used, so this check runs again on the fresh value.
    if (bytes > capacity_ || used > capacity_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::try_take(std::uint64_t bytes, std::uint64_t ticket) {
  return oldest_waiter_.load(std::memory_order_relaxed) >= ticket && try_take(bytes);
}

async::Task<bool> BodyBudget::take(std::uint64_t bytes, std::chrono::milliseconds wait, std::uint64_t holding,
                                   std::uint64_t ticket) {
  if (ticket == 0) ticket = next_ticket();
  if (try_take(bytes, ticket)) co_return true;
  // More than the whole capacity can never fit, so waiting would be pointless.
  if (bytes > capacity_) co_return false;
  {
    // The lock's scope ends before the first co_await, so the coroutine never suspends while
    // holding the mutex.
    std::lock_guard lock(waiters_mutex_);
    waiters_.emplace(ticket, holding);
    held_by_waiters_ += holding;
    oldest_waiter_.store(waiters_.begin()->first, std::memory_order_relaxed);
  }
  bool taken = false;
  int stuck = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Room comes back from any thread, so a waiter looks again every 20 ms rather than racing a
    // wake-up against its timer (a request waits here only while the server is over its budget).
    co_await async::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    if (try_take(bytes, ticket)) {
      taken = true;
      break;
    }
    // Seen twice in a row, so that room moving between takers is not taken for a standstill.
    stuck = should_yield(ticket) ? stuck + 1 : 0;
    if (stuck >= 2) break;
  }
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_.erase(ticket);
    held_by_waiters_ -= holding;
    oldest_waiter_.store(waiters_.empty() ? UINT64_MAX : waiters_.begin()->first, std::memory_order_relaxed);
  }
  co_return taken;
}

// Detects a standstill: all bytes in use belong to requests that are waiting for more. With
// capacity 100, ticket 1 holding 60 and ticket 2 holding 40, neither can grow, so ticket 2 is told
// to yield. Waiters holding nothing are passed over, since refusing them frees no room.
bool BodyBudget::should_yield(std::uint64_t ticket) {
  std::lock_guard lock(waiters_mutex_);
  if (held_by_waiters_ < used_.load(std::memory_order_relaxed)) return false;
  for (auto it = waiters_.rbegin(); it != waiters_.rend(); ++it) {
    if (it->second > 0) return it->first == ticket;
  }
  return false;
}

void BodyBudget::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

BodyLease::BodyLease(BodyLease&& other) noexcept
    : budget_(other.budget_), held_(other.held_), ticket_(other.ticket_) {
  // Ownership has moved, so the source must not give the same bytes back.
  other.held_ = 0;
}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    // The bytes this lease already holds go back first; overwriting held_ would lose them from the
    // count.
    release();
    budget_ = other.budget_;
    held_ = other.held_;
    ticket_ = other.ticket_;
    other.held_ = 0;
  }
  return *this;
}

bool BodyLease::grow_to(std::uint64_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_) return false;
  // The ticket is drawn once and kept for later growth, so a request keeps its place by age.
  if (ticket_ == 0) ticket_ = budget_->next_ticket();
  if (!budget_->try_take(bytes - held_, ticket_)) return false;
  held_ = bytes;
  return true;
}

async::Task<bool> BodyLease::grow_to(std::uint64_t bytes, std::chrono::milliseconds wait) {
  if (bytes <= held_) co_return true;
  if (!budget_) co_return false;
  if (ticket_ == 0) ticket_ = budget_->next_ticket();
  // Asks only for the missing part: growing from 40 to 100 takes 60 and reports 40 as held. On
  // refusal the lease keeps its 40 until release.
  const bool taken = co_await budget_->take(bytes - held_, wait, held_, ticket_);
  if (!taken) co_return false;
  held_ = bytes;
  co_return true;
}

void BodyLease::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

}  // namespace common::http
