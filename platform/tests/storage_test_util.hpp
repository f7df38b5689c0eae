// Helpers for the storage tests: running a task to its end and temporary directories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/testing/env_guard.hpp"
#include "common/testing/temp_dir.hpp"

namespace platform::storage::testing {

// Runs `task` on `scheduler` from this thread and returns its value. Schedulers used here must
// outlive every blocking-pool job: a job may still be leaving its completion post when the task
// ends, so they are kept until the process exits.
template <class T>
T run_on(common::async::SingleThreadScheduler& scheduler, common::async::Task<T> task) {
  auto wrapped = [](common::async::Task<T> t) -> common::async::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*scheduler.block_on(wrapped(std::move(task))));
}

// Runs `task` on the main test thread's scheduler.
template <class T>
T run(common::async::Task<T> task) {
  static common::async::SingleThreadScheduler scheduler;
  return run_on(scheduler, std::move(task));
}

using common::testing::EnvGuard;
using common::testing::TempDir;

}  // namespace platform::storage::testing
