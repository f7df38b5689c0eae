// Helpers for the platform tests: run a task to completion on this thread, temporary directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/random.hpp"
#include "common/testing/temp_dir.hpp"

namespace platform::testing {

// Runs `task` on this thread's scheduler until it ends and gives its value. The scheduler lives
// as long as the thread, so work that finishes on other threads never outlives it.
template <class T>
T run_task(common::async::Task<T> task) {
  std::optional<T> out;
  thread_local common::async::SingleThreadScheduler scheduler;
  auto body = [&]() -> common::async::Task<void> { out.emplace(co_await std::move(task)); };
  scheduler.block_on(body());
  return std::move(*out);
}

using common::testing::TempDir;

}  // namespace platform::testing
