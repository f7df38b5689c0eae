// BodyBudget: the process-wide budget of request bodies held whole in memory, and the leases that
// hold room in it for one request each.
// Thread rule: BodyBudget may be used from any thread (one atomic counter; a waiter polls it, and
// waiters note themselves under a mutex); a BodyLease belongs to one request's task.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

#include "common/async/task.hpp"

namespace common::http {

// The bytes of request bodies that handlers hold whole in memory at once, across the process.
// A body takes room as its bytes arrive, so a length that is declared and never sent holds
// nothing; a declared length is only checked against the whole capacity before the first read.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The process's budget: "BRISENDAL_REQUEST_BODY_BUDGET" bytes when that variable holds a
  // positive number, else a quarter of the machine's memory, at most 512 MiB.
  static BodyBudget& process();

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  // Takes `bytes` when they fit now.
  bool try_take(std::uint64_t bytes);
  // The place of a new body in the order bodies take room in (1, 2, ...).
  std::uint64_t next_ticket() { return next_ticket_.fetch_add(1, std::memory_order_relaxed); }
  // Takes `bytes` for the body `ticket` when they fit now and no older body waits for room:
  // room that comes back goes to the bodies furthest along first.
  bool try_take(std::uint64_t bytes, std::uint64_t ticket);
  // Takes `bytes` for the body `ticket` (a new one when 0), waiting up to `wait` for room; false
  // when none came free in time. `holding` is what the body holds already. When every byte in
  // use is held by bodies that wait for more, none of them can go on until one gives up: the
  // youngest of those holding room gives up then, at once, rather than all at the end of the wait.
  async::Task<bool> take(std::uint64_t bytes, std::chrono::milliseconds wait, std::uint64_t holding = 0,
                         std::uint64_t ticket = 0);
  void give_back(std::uint64_t bytes);

 private:
  // Whether the waiting body `ticket` is the one to give up now (see take()).
  bool should_yield(std::uint64_t ticket);

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> next_ticket_{1};
  // The oldest body waiting for room (UINT64_MAX when none waits).
  std::atomic<std::uint64_t> oldest_waiter_{UINT64_MAX};
  // Bodies waiting for room, by ticket, with the bytes each holds.
  std::mutex waiters_mutex_;
  std::map<std::uint64_t, std::uint64_t> waiters_;  // by waiters_mutex_
  std::uint64_t held_by_waiters_ = 0;               // by waiters_mutex_
};

// Room held in a BodyBudget, given back when the lease ends.
class BodyLease {
 public:
  BodyLease() = default;
  explicit BodyLease(BodyBudget& budget) : budget_(&budget) {}
  BodyLease(BodyLease&& other) noexcept;
  BodyLease& operator=(BodyLease&& other) noexcept;
  ~BodyLease() { release(); }

  BodyBudget* budget() const { return budget_; }
  std::uint64_t held() const { return held_; }
  // Adds bytes taken from the budget by the caller.
  void add(std::uint64_t bytes) { held_ += bytes; }
  // Holds at least `bytes` in all, taking the difference now; false when it does not fit (or an
  // older lease waits for room). A lease takes its place in the budget's order when it first grows.
  bool grow_to(std::uint64_t bytes);
  // The same, waiting up to `wait` for room (BodyBudget::take, with what the lease holds); false
  // when none came free in time, or when this lease was the one to give up for the others.
  async::Task<bool> grow_to(std::uint64_t bytes, std::chrono::milliseconds wait);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::uint64_t held_ = 0;
  std::uint64_t ticket_ = 0;  // 0 until the lease first grows
};

// How long a body's next bytes wait for room in the budget before it is answered 503.
inline constexpr std::chrono::milliseconds kBodyBudgetWait{5'000};
// Seconds a client answered 503 for want of body room is told to wait ("retry-after").
inline constexpr std::string_view kBodyBudgetRetryAfter = "2";

}  // namespace common::http
