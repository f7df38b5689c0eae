// Test helper for the limits and worker-keying tests: runs a task to completion on a
// single-threaded scheduler and returns its value (which need not be default-constructible).
#pragma once

#include <optional>
#include <utility>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"

namespace limits_test {

template <class T>
T run(common::async::SingleThreadScheduler& sched, common::async::Task<T> task) {
  std::optional<T> out;
  sched.block_on([&]() -> common::async::Task<void> { out.emplace(co_await std::move(task)); }());
  return std::move(*out);
}

}  // namespace limits_test
