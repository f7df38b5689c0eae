// Clock: an injectable monotonic clock, so rate limiters and caches can be tested without sleeping;
// SteadyClock reads std::chrono::steady_clock, ManualClock moves only when told. Both thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace common::async {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // The process-wide real monotonic clock.
  static std::shared_ptr<Clock> steady();
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A clock for tests: starts at `start` and advances only through advance() or set().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = std::chrono::steady_clock::now())
      : ticks_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point(duration(ticks_.load())); }
  void advance(duration d) { ticks_.fetch_add(d.count()); }
  void set(time_point t) { ticks_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<duration::rep> ticks_;
};

}  // namespace common::async
