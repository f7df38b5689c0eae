// The service children this process holds: every child the supervisor starts is registered here
// (it leads a process group of its own) until its watcher has reaped it, so a signal only ever
// goes to a group whose leader is ours and unreaped, never to a pid another process may own by
// then. The watcher keeps an ended leader unreaped while anything it started still runs in its
// group, so the group stays ours to signal until it is empty.
// Thread rule: all members are safe to call from any thread; none blocks but the reap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/task.hpp"
#include "common/process.hpp"
#include "cli/commands/dev/output_lines.hpp"
#include "cli/tui/services.hpp"

namespace brisendal::commands::dev {

// How long a signalled group may take to end before it gets SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{5};

class HeldChildren {
 public:
  // The process's one table (the dashboard's children).
  static HeldChildren& global();

  struct Signalled {
    pid_t pid = 0;
    int os_error = 0;  // 0: sent
  };

  // Registers a started child that leads its own process group; false (nothing registered) once
  // the table is closed, and the caller then ends the child itself.
  bool hold(tui::services::ServiceKind kind, pid_t pid);
  // Refuses further children (the dashboard is quitting) and lists those held.
  std::vector<pid_t> close();
  // Takes children again: a new dashboard run in the same process.
  void reopen();
  // The newest child held for `kind`.
  std::optional<pid_t> pid_of(tui::services::ServiceKind kind) const;
  bool holds(pid_t pid) const;
  // Held and signalled by us.
  bool signalled(pid_t pid) const;
  std::vector<pid_t> all() const;

  // Sends `sig` to the group of the newest child held for `kind` and marks it as stopped by us,
  // unless it was signalled before (a second stop or restart while the first is under way: the
  // group is not told twice); nullopt when none is held.
  std::optional<Signalled> signal(tui::services::ServiceKind kind, int sig);
  // Sends `sig` to the group of one held pid; nullopt when it is not held. With
  // `unless_signalled`, a group signalled before is not signalled again (success all the same).
  std::optional<Signalled> signal_pid(pid_t pid, int sig, bool unless_signalled = false);

  // Reaps the ended `child` and forgets it; returns its status and whether we had signalled it.
  struct Reaped {
    std::optional<common::process::ExitStatus> status;
    bool signalled = false;
  };
  Reaped reap(common::process::Child& child);

 private:
  struct Entry {
    tui::services::ServiceKind kind;
    pid_t pid;
    bool signalled = false;
  };
  Entry* find(pid_t pid);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

// Waits (polling) until `pid` is no longer held or `deadline` passes; true when it is gone.
common::async::Task<bool> wait_released(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Ends the group of a held child: SIGTERM unless it was signalled before, up to kStopGrace for it
// to end, then SIGKILL and up to kStopGrace more. True when the child is gone. A Warn line on
// `log` (when given) says when SIGKILL was needed.
common::async::Task<bool> end_group(pid_t pid, tui::services::ServiceKind kind, const LogSender* log);

// Ends every held group (quit): closes the table, so a restart or start task that is still
// running cannot leave a new child behind, then SIGTERM to all at once, up to `grace` for them to
// end, SIGKILL to what is left. Returns once all are gone or the second grace has passed.
common::async::Task<void> stop_held_children(std::chrono::milliseconds grace = kStopGrace);

// One start of a service kind at a time: a start holds this from its check for an earlier
// instance until its own child is held, so two quick restarts never leave two instances.
common::async::Mutex& start_lock(tui::services::ServiceKind kind);

// Owns `child` (started with own_group and held) until it has ended: once the leader has ended
// and nothing else runs in its group, it is reaped and released. `on_end` then gets the status and
// whether we had signalled the child.
common::async::Task<void> watch_child(common::process::Child child,
                                      std::function<void(const common::process::ExitStatus&, bool signalled)> on_end);

}  // namespace brisendal::commands::dev
