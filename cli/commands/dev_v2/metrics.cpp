/*
 * Samples the CPU and memory use of the service children once a second and adds the figures to the
 * histories in the shared app state. Each refresh sums /proc into totals per process group and
 * keeps the previous pass, because a CPU share is the difference between two passes. The monitor
 * copies the pids out under the app lock, samples those that are still held, and locks again to
 * store each result. It has no end of its own and runs until its task is stopped.
 */
#include "cli/commands/dev_v2/metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "cli/commands/dev_v2/held_children.hpp"
#include "common/async/timer.hpp"

namespace brisendal::commands::dev_v2 {
namespace {

using namespace std::chrono_literals;

constexpr auto kSampleInterval = 1s;

}  // namespace

void ProcessSampler::refresh() {
  before_ = std::move(now_);
  before_time_ = now_time_;
  // A moved-from map has no guaranteed contents, so it is emptied before the new pass adds to it.
  // If /proc cannot be opened it stays empty, and sample() then finds no group.
  now_.clear();
  now_time_ = std::chrono::steady_clock::now();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  char path[64];
  char stat[1024];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A process may end between the directory listing and this open; it is simply left out of the
    // pass.
    if (fd < 0) continue;
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) continue;
    stat[got] = '\0';
    // Fields after "pid (comm)": state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime vsize rss.
    const char* rest = std::strrchr(stat, ')');
    // The command name may itself contain spaces or ')', so parsing starts after the last ')' in
    // the line.
    if (rest == nullptr) continue;
    char state = 0;
    long pgrp = 0;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    long long rss = 0;
    const int fields = std::sscanf(rest + 1,
                                   " %c %*lld %ld %*lld %*lld %*lld %*llu %*llu %*llu %*llu %*llu %llu %llu %*lld %*lld %*lld %*lld %*lld %*lld "
                                   "%*llu %*llu %lld",
                                   &state, &pgrp, &utime, &stime, &rss);
    if (fields != 5) continue;
    auto& totals = now_[static_cast<pid_t>(pgrp)];
    totals.ticks += utime + stime;
    if (rss > 0) totals.rss_pages += static_cast<unsigned long long>(rss);
  }
  ::closedir(proc);
}

// With 100 ticks per second, a group that gained 50 ticks over 1 s used 50 percent; several busy
// cores can exceed 100. A group missing from the previous pass gets 0 percent, one missing from
// the latest gets no sample.
std::optional<GroupSample> ProcessSampler::sample(pid_t pgid) const {
  auto it = now_.find(pgid);
  if (it == now_.end()) return std::nullopt;
  static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
  GroupSample out;
  out.memory_mib = static_cast<double>(it->second.rss_pages) * page_size / 1048576.0;
  auto before = before_.find(pgid);
  const double seconds = std::chrono::duration<double>(now_time_ - before_time_).count();
  // A member that ended takes its time with it: a shrinking total counts as no use.
  if (before != before_.end() && seconds > 0 && it->second.ticks > before->second.ticks) {
    out.cpu_percent = static_cast<double>(it->second.ticks - before->second.ticks) / ticks_per_second / seconds * 100.0;
  }
  return out;
}

common::async::Task<void> start_metrics_monitor(tui::app::AppHandle app) {
  ProcessSampler sampler;
  auto& held = HeldChildren::global();
  while (true) {
    sampler.refresh();
    std::vector<std::pair<tui::services::ServiceKind, pid_t>> pairs;
    {
      auto locked = app->lock();
      for (const auto& service : locked->services)
        if (service.pid) pairs.emplace_back(service.kind, static_cast<pid_t>(*service.pid));
    }
    for (const auto& [kind, pid] : pairs) {
      // The pid also serves as the group id, so this works only for children that lead their own
      // group.
      if (!held.holds(pid)) continue;
      const auto sample = sampler.sample(pid);
      if (!sample) continue;
      // The lock was released in between and the list may have changed, so the service is looked
      // up again by kind.
      auto locked = app->lock();
      for (auto& service : locked->services) {
        if (service.kind != kind) continue;
        // The single-precision reading of the CPU share, widened, as the history keeps it.
        service.metrics.push_sample(static_cast<double>(static_cast<float>(sample->cpu_percent)), sample->memory_mib);
        service.last_update = tui::services::Clock::now();
        break;
      }
    }
    co_await common::async::sleep_for(kSampleInterval);
  }
}

}  // namespace brisendal::commands::dev_v2
