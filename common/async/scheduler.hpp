// Schedulers: MultiThreadScheduler (one io_context run by N threads, for servers) and
// SingleThreadScheduler (one io_context driven by the thread that calls block_on); block_on
// helpers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async/task.hpp"

namespace common::async {

using Executor = boost::asio::any_io_executor;

// Runs one io_context on `threads` threads (0: one per hardware thread) until stopped.
// The destructor stops the loop, joins the threads and waits for blocking jobs started from it
// (spawn_blocking); tasks still pending are destroyed unfinished.
class MultiThreadScheduler {
 public:
  explicit MultiThreadScheduler(std::size_t threads);
  ~MultiThreadScheduler();
  MultiThreadScheduler(const MultiThreadScheduler&) = delete;
  MultiThreadScheduler& operator=(const MultiThreadScheduler&) = delete;

  Executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }
  std::size_t thread_count() const { return threads_.size(); }
  // Stops the loop and joins the threads (idempotent). Must not be called from one of them.
  void stop();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// One io_context that runs only inside block_on/poll on the calling thread; tasks spawned on it
// run interleaved there. Use it from one thread at a time. The destructor waits for blocking jobs
// started from it (spawn_blocking); tasks still pending are destroyed unfinished.
class SingleThreadScheduler {
 public:
  SingleThreadScheduler() : context_(1) {}
  ~SingleThreadScheduler();
  SingleThreadScheduler(const SingleThreadScheduler&) = delete;
  SingleThreadScheduler& operator=(const SingleThreadScheduler&) = delete;

  Executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }

  // Runs the loop on this thread until `task` ends; returns its value or rethrows its exception.
  // Other tasks stay queued when it returns and continue at the next block_on or poll.
  template <class T>
  T block_on(Task<T> task);
  // Runs the handlers that are ready now, without waiting; returns how many ran.
  std::size_t poll();

 private:
  boost::asio::io_context context_;
};

namespace detail {
template <class T>
struct Outcome {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

// Stores the task's value in `out`, so T need not be default-constructible (co_spawn's own
// value completion needs that, which Result<T, E> is not).
template <class T>
Task<void> store_outcome(Task<T> task, Outcome<T>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    out.value.emplace(co_await std::move(task));
  }
}
}  // namespace detail

// Runs `context` on the calling thread until `task` ends; returns its value or rethrows. For an
// io_context owned elsewhere (an isolate's own loop in tests and benchmarks); other tasks stay
// queued when it returns.
template <class T>
T block_on_context(boost::asio::io_context& context, Task<T> task) {
  detail::Outcome<T> out;
  bool done = false;
  auto guard = boost::asio::make_work_guard(context);
  boost::asio::co_spawn(context, detail::store_outcome(std::move(task), out),
                        [&](std::exception_ptr e) {
                          out.error = e;
                          done = true;
                        });
  context.restart();
  while (!done && context.run_one() > 0) {
  }
  guard.reset();
  return out.take();
}

template <class T>
T SingleThreadScheduler::block_on(Task<T> task) {
  return block_on_context(context_, std::move(task));
}

// Runs `task` on `executor` and blocks the calling thread until it ends; returns its value or
// rethrows. Never call it from a thread that runs `executor` (it would wait for itself).
template <class T>
T block_on(const Executor& executor, Task<T> task) {
  detail::Outcome<T> out;
  std::promise<void> finished;
  boost::asio::co_spawn(executor, detail::store_outcome(std::move(task), out),
                        [&](std::exception_ptr e) {
                          out.error = e;
                          finished.set_value();
                        });
  finished.get_future().wait();
  return out.take();
}

}  // namespace common::async
