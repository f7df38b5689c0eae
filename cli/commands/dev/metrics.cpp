/*
 * Turns running totals per process group into rates by comparing two snapshots. Each round of the
 * monitor refreshes the sampler, copies the kind and pid pairs out of the App, then samples the
 * held groups and pushes the results into the matching service's metrics. The App's lock is not
 * held while sampling or sleeping.
 */
#include "cli/commands/dev/metrics.hpp"

#include <unistd.h>

#include <utility>
#include <vector>

#include "cli/commands/dev/held_children.hpp"
#include "common/async/timer.hpp"
#include "common/process.hpp"

namespace brisendal::commands::dev {
namespace {

using namespace std::chrono_literals;

constexpr auto kSampleInterval = 1s;

}  // namespace

void ProcessSampler::refresh() {
  before_ = std::move(now_);
  before_time_ = now_time_;
  // A moved-from map has no guaranteed content, so it is emptied before the new totals are summed
  // into it.
  now_.clear();
  now_time_ = std::chrono::steady_clock::now();
  common::process::for_each_process([&](const common::process::ProcessStat& p) {
    auto& totals = now_[p.pgrp];
    totals.ticks += p.cpu_ticks;
    totals.rss_pages += p.rss_pages;
  });
}

std::optional<GroupSample> ProcessSampler::sample(pid_t pgid) const {
  auto it = now_.find(pgid);
  if (it == now_.end()) return std::nullopt;
  static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
  GroupSample out;
  // With 4096-byte pages, 25,600 resident pages give 100 MiB. Pages shared by several members of
  // the group count once for each.
  out.memory_mib = static_cast<double>(it->second.rss_pages) * page_size / 1048576.0;
  auto before = before_.find(pgid);
  const double seconds = std::chrono::duration<double>(now_time_ - before_time_).count();
  // A member that ended takes its time with it: a shrinking total counts as no use.
  if (before != before_.end() && seconds > 0 && it->second.ticks > before->second.ticks) {
    // At 100 ticks per second, 150 more ticks over 2 s are 1.5 s of CPU time, so 75 %.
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
      // The pid was copied earlier and its child may have been reaped since, so it is checked
      // against the table before use.
      if (!held.holds(pid)) continue;
      const auto sample = sampler.sample(pid);
      if (!sample) continue;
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

}  // namespace brisendal::commands::dev
