// EventLoops: N event loops, each one io_context run by one thread of its own, so work placed on
// a loop stays on that thread (no strand, no queue shared with the other loops' threads).
// Thread rule: executor() and size() from any thread; the destructor from a thread that is not
// one of the loops: it lets every loop run out of work (tasks spawned there, handlers posted back
// to them, blocking jobs started from them) and joins the threads, so nothing that still refers
// to a loop outlives it. The owner ends what it placed on the loops first.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/async/scheduler.hpp"

namespace common::async {

class EventLoops {
 public:
  // `count` loops (0: one per CPU this process may run on).
  explicit EventLoops(std::size_t count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  Executor executor(std::size_t index) const;
  // CPUs in this process's affinity mask (at least 1).
  static std::size_t usable_cpus();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace common::async
