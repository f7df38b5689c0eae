// spawn_blocking: runs a blocking function (file I/O, SQLite, a worker's whole life) on the
// process-wide blocking pool and resumes the awaiting coroutine on its own executor with the result.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"

namespace common::async {

// Posts `job` to a thread of the blocking pool (callable from any thread). The pool grows on
// demand, so jobs that block for a long time never starve each other.
void post_blocking(std::function<void()> job);

// Runs f() on the blocking pool; the coroutine resumes on its own executor afterwards.
// Exceptions thrown by f are rethrown in the awaiting coroutine.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
Task<R> spawn_blocking(F&& f) {
  std::decay_t<F> fn(std::forward<F>(f));
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  std::exception_ptr error;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        post_blocking([&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace common::async
