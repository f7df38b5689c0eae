/*
 * Keeps one mutex-guarded table of child process groups and drives each from start to reaping. A
 * child enters through hold, signal_pid marks it and signals its group, and watch_child, which
 * owns the child, waits for the group to empty before reap erases the entry. The stopping
 * coroutines neither reap nor see an exit status: they send signals and poll the table until the
 * watcher has removed the pid. A held child therefore needs a running watch_child, or each wait
 * lasts to its deadline.
 */
#include "cli/commands/dev/held_children.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/async/timer.hpp"

namespace brisendal::commands::dev {
namespace {

using namespace std::chrono_literals;
using tui::services::ServiceKind;

constexpr auto kPollInterval = 50ms;

}  // namespace

HeldChildren& HeldChildren::global() {
  static HeldChildren table;
  return table;
}

// The caller must hold mutex_. The pointer goes into entries_, so it is good only until the next
// insertion or erasure.
HeldChildren::Entry* HeldChildren::find(pid_t pid) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pid == pid; });
  return it == entries_.end() ? nullptr : &*it;
}

bool HeldChildren::hold(ServiceKind kind, pid_t pid) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock as the insertion, so a child racing with close() is either in the
  // list that close() returns or refused here.
  if (closed_) return false;
  entries_.push_back(Entry{kind, pid, false});
  return true;
}

std::vector<pid_t> HeldChildren::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  std::vector<pid_t> pids;
  for (const auto& e : entries_) pids.push_back(e.pid);
  return pids;
}

void HeldChildren::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

common::async::Mutex& start_lock(ServiceKind kind) {
  static common::async::Mutex locks[4];
  return locks[static_cast<std::size_t>(kind) % 4];
}

std::optional<pid_t> HeldChildren::pid_of(ServiceKind kind) const {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->kind == kind) return it->pid;
  return std::nullopt;
}

bool HeldChildren::holds(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pid == pid; });
}

bool HeldChildren::signalled(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pid == pid && e.signalled; });
}

std::vector<pid_t> HeldChildren::all() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& e : entries_) pids.push_back(e.pid);
  return pids;
}

// The lock is released between lookup and signal. A child reaped in that gap is caught by the
// second lookup in signal_pid, which returns nullopt.
std::optional<HeldChildren::Signalled> HeldChildren::signal(ServiceKind kind, int sig) {
  const auto pid = pid_of(kind);
  if (!pid) return std::nullopt;
  return signal_pid(*pid, sig, true);
}

std::optional<HeldChildren::Signalled> HeldChildren::signal_pid(pid_t pid, int sig, bool unless_signalled) {
  std::lock_guard lock(mutex_);
  Entry* entry = find(pid);
  // A negated pid addresses a group, so 0 would reach the caller's own group and a negative value
  // would turn into a single process id.
  if (entry == nullptr || pid <= 0) return std::nullopt;
  if (unless_signalled && entry->signalled) return Signalled{pid, 0};
  // Set before the kill and under the same lock, so the watcher cannot reap the child between mark
  // and signal and report an end we caused as unprompted.
  entry->signalled = true;
  // The leader is unreaped while it is held, so the group id is still ours.
  const int rc = ::kill(-pid, sig);
  return Signalled{pid, rc == 0 ? 0 : errno};
}

HeldChildren::Reaped HeldChildren::reap(common::process::Child& child) {
  std::lock_guard lock(mutex_);
  Reaped out;
  if (Entry* entry = find(child.pid())) {
    out.signalled = entry->signalled;
    entries_.erase(entries_.begin() + (entry - entries_.data()));
  }
  // Reaped under the lock: no signal can be sent to the pid once it may be reused.
  if (auto status = child.wait(); status.ok()) out.status = status.value();
  return out;
}

common::async::Task<bool> wait_released(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto& table = HeldChildren::global();
  while (table.holds(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await common::async::sleep_for(kPollInterval);
  }
  co_return true;
}

common::async::Task<bool> end_group(pid_t pid, ServiceKind kind, const LogSender* log) {
  auto& table = HeldChildren::global();
  table.signal_pid(pid, SIGTERM, true);
  if (co_await wait_released(pid, std::chrono::steady_clock::now() + kStopGrace)) co_return true;
  // Sent without unless_signalled, because the SIGTERM mark would otherwise suppress it. The
  // result is empty when the child was reaped just after the wait ran out, and then no warning is
  // logged.
  if (table.signal_pid(pid, SIGKILL) && log != nullptr) {
    LogSender sender = *log;
    sender.send(tui::logger::LogEntry(
        tui::logger::LogLevel::Warn, ServiceKind::System,
        fmt::format("{} did not stop within {} s - sent SIGKILL (PID: {})", tui::services::kind_display_name(kind),
                    kStopGrace.count(), pid)));
  }
  co_return co_await wait_released(pid, std::chrono::steady_clock::now() + kStopGrace);
}

common::async::Task<void> stop_held_children(std::chrono::milliseconds grace) {
  auto& table = HeldChildren::global();
  const auto pids = table.close();
  for (pid_t pid : pids) table.signal_pid(pid, SIGTERM, true);
  auto deadline = std::chrono::steady_clock::now() + grace;
  // All waits share one deadline, so three stubborn groups cost one grace period together, not
  // three.
  for (pid_t pid : pids) co_await wait_released(pid, deadline);
  const auto left = table.all();
  for (pid_t pid : left)
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) table.signal_pid(pid, SIGKILL);
  deadline = std::chrono::steady_clock::now() + grace;
  for (pid_t pid : left) co_await wait_released(pid, deadline);
}

common::async::Task<void> watch_child(common::process::Child child,
                                      std::function<void(const common::process::ExitStatus&, bool signalled)> on_end) {
  // Without a process descriptor (refused by the system) the end is polled for instead.
  if (auto ended = co_await child.exited(); !ended.ok()) {
    while (true) {
      siginfo_t info{};
      // WNOWAIT leaves the ended leader as a zombie, which keeps its pid and group id reserved
      // until reap. With WNOHANG a child still running gives success and si_pid 0, hence the
      // zeroed info on each round.
      if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
      if (info.si_pid != 0) break;
      co_await common::async::sleep_for(kPollInterval);
    }
  }
  // What the leader started may still run in its group; the group stays addressable through the
  // unreaped leader until it is empty.
  while (common::process::group_has_live_members(child.pid())) co_await common::async::sleep_for(kPollInterval * 4);
  auto reaped = HeldChildren::global().reap(child);
  // Called after reap has released the table's lock, so the callback may use the table itself.
  if (reaped.status && on_end) on_end(*reaped.status, reaped.signalled);
}

}  // namespace brisendal::commands::dev
