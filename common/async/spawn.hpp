// Abortable tasks: spawn_abortable starts a coroutine on a strand of its own over an executor and
// gives back a handle that stops it: its current (or next) wait ends with operation_aborted.
// Thread rule: a TaskHandle may be used and copied from any thread; abort() never waits.
#pragma once

#include <memory>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"

namespace common::async {

namespace detail {
struct SpawnedTask;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::SpawnedTask> state) : state_(std::move(state)) {}

  // Asks the task to stop at its current or next wait (any thread; no effect once it has ended).
  void abort() const;
  // True once the task has ended, by finishing, by an exception or by abort.
  bool is_finished() const;
  // Waits until the task has ended.
  Task<void> join() const;

 private:
  std::shared_ptr<detail::SpawnedTask> state_;
};

// Starts `task` at once on a new strand of `executor`. Dropping the handle does not stop the task.
// An exception other than the abort escaping the task is logged as an error.
TaskHandle spawn_abortable(Executor executor, Task<void> task);

}  // namespace common::async
