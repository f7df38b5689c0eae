#include "common/async/event_loops.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/async/blocking_pool.hpp"

namespace common::async {

struct EventLoops::Loop {
  // One thread runs it: the concurrency hint lets Asio skip locking and waking other threads.
  boost::asio::io_context context{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(context)};
  std::thread thread;
};

std::size_t EventLoops::usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

EventLoops::EventLoops(std::size_t count) {
  const std::size_t n = count == 0 ? usable_cpus() : count;
  loops_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) {
    auto* l = loop.get();
    l->thread = std::thread([l] { l->context.run(); });
  }
}

EventLoops::~EventLoops() {
  // Not stopped: each loop's run() returns once the last piece of work placed on it has ended,
  // so no handler bound to it is left to be destroyed unrun, nor posted to it once it is gone.
  for (auto& loop : loops_) loop->work.reset();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  for (auto& loop : loops_)
    boost::asio::use_service<detail::BlockingJobCount>(loop->context).wait_idle();
}

Executor EventLoops::executor(std::size_t index) const {
  return loops_[index % loops_.size()]->context.get_executor();
}

}  // namespace common::async
