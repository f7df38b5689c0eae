/*
 * Runs an io_context on a set of threads or on the caller's, and holds each scheduler's destructor
 * until its blocking jobs are done.
 */
#include "common/async/scheduler.hpp"

#include "common/async/blocking_pool.hpp"

namespace common::async {

MultiThreadScheduler::MultiThreadScheduler(std::size_t threads)
    : context_(static_cast<int>(threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                             : threads)),
      work_(boost::asio::make_work_guard(context_)) {
  // hardware_concurrency() may return 0 when the count is unknown; max() still gives one thread.
  std::size_t n = threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
  threads_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] { context_.run(); });
    }
  } catch (...) {
    stop();  // the threads already started are joined before the failure goes on
    throw;
  }
}

MultiThreadScheduler::~MultiThreadScheduler() {
  stop();
  boost::asio::use_service<detail::BlockingJobCount>(context_).wait_idle();
}

SingleThreadScheduler::~SingleThreadScheduler() {
  boost::asio::use_service<detail::BlockingJobCount>(context_).wait_idle();
}

void MultiThreadScheduler::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    // A joined thread is no longer joinable, so the destructor can call stop() again after an
    // explicit one.
    if (t.joinable()) t.join();
  }
}

std::size_t SingleThreadScheduler::poll() {
  // A context that ran out of work stays stopped, and poll() would then run nothing.
  context_.restart();
  return context_.poll();
}

}  // namespace common::async
