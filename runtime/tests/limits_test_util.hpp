// Test helper for the limits and worker-keying tests: runs a task to completion on a
// single-threaded scheduler and returns its value (which need not be default-constructible).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "runtime/workers/concurrency.hpp"

namespace limits_test {

template <class T>
T run(common::async::SingleThreadScheduler& sched, common::async::Task<T> task) {
  std::optional<T> out;
  sched.block_on([&]() -> common::async::Task<void> { out.emplace(co_await std::move(task)); }());
  return std::move(*out);
}

// Admits requests of `tenant` one after another, each permit given back at once, until one is
// refused (or `most` were admitted): how many got in, and the refusal's text.
struct Burst {
  int admitted = 0;
  std::string refusal;
};
inline Burst admit_until_refused(common::async::SingleThreadScheduler& sched,
                                 runtime::concurrency::ConcurrencyManager& manager,
                                 const std::string& tenant, int most = 1000) {
  Burst b;
  for (; b.admitted < most; ++b.admitted) {
    auto r = run(sched, manager.try_acquire_permit(tenant));
    if (!r.ok()) {
      b.refusal = r.error().message();
      break;
    }
  }
  return b;
}

}  // namespace limits_test
