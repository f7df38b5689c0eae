// Test helper: starts a coroutine lambda on an executor, keeping the closure (and so its captures)
// alive until the coroutine ends; a lambda called in place would die before its coroutine resumes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "common/async/scheduler.hpp"

namespace common::async::testing {

template <class F>
Task<void> run_closure(std::shared_ptr<F> f) {
  co_await (*f)();
}

template <class F>
void spawn_closure(const Executor& ex, F f) {
  boost::asio::co_spawn(ex, run_closure(std::make_shared<F>(std::move(f))), boost::asio::detached);
}

}  // namespace common::async::testing
