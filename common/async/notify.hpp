// Notify: wakes tasks waiting for an event, from any thread; at most one wake-up is stored for a
// task that starts waiting later. Share it through std::shared_ptr; thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "common/async/detail/pending_op.hpp"
#include "common/async/task.hpp"

namespace common::async {

namespace detail {
class NotifyState;
}

class Notify {
 public:
  Notify();
  // Waiters still parked when the Notify goes away resume with operation_aborted.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes every task waiting now, then stores one permit so the next notified() returns at once.
  void notify_waiters();
  // Wakes the longest-waiting task, or stores one permit when nobody waits.
  void notify_one();
  // Returns at once, consuming the stored permit, if there is one; otherwise waits for a wake-up.
  // A wait cancelled before it was woken (the losing side of `a || b`) consumes nothing.
  Task<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace common::async
