// CPU and memory of the service children, sampled from /proc once a second into the services'
// histories. A service child leads a process group of its own, so a sample covers the whole group
// (the package manager and the dev server it runs), and only groups this process still holds are
// sampled, never a pid that may belong to another process by now.
// Thread rule: a ProcessSampler belongs to one task; the monitor locks the App only briefly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <unordered_map>

#include "cli/tui/app.hpp"
#include "common/async/task.hpp"

namespace brisendal::commands::dev {

struct GroupSample {
  double cpu_percent = 0;  // of one core; above 100 when several cores are busy
  double memory_mib = 0;   // resident memory, bytes / 1,048,576
};

class ProcessSampler {
 public:
  // Reads every process of the machine once, summing CPU time and resident memory per group.
  void refresh();
  // The group's use since the refresh before (CPU 0 at its first refresh); nullopt when no process
  // of the group was seen.
  std::optional<GroupSample> sample(pid_t pgid) const;

 private:
  struct Totals {
    unsigned long long ticks = 0;
    unsigned long long rss_pages = 0;
  };
  std::unordered_map<pid_t, Totals> now_;
  std::unordered_map<pid_t, Totals> before_;
  std::chrono::steady_clock::time_point now_time_{};
  std::chrono::steady_clock::time_point before_time_{};
};

// Samples every service with a pid that this process holds, once a second, until aborted.
common::async::Task<void> start_metrics_monitor(tui::app::AppHandle app);

}  // namespace brisendal::commands::dev
