// Time limits of one worker: WorkerTerminationManager times each request from its start, fails the
// checks past the wall or runaway limit, and stops the isolate's script. A process-wide watchdog
// thread stops a script that is still running at the limit. Used on the worker thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/async/clock.hpp"
#include "common/result.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/termination_config.hpp"

namespace runtime::host {
class JsRuntime;
}

namespace runtime::termination {

// What the guard needs of an isolate to stop its JavaScript.
class IsolateStopper {
 public:
  virtual ~IsolateStopper() = default;
  // Stops the script the isolate is running (or the next one). Any thread; harmless once the
  // isolate is gone.
  virtual void terminate() = 0;
  // Drops a stop request that no script has consumed yet. Isolate thread only, no script running.
  virtual void cancel_pending() = 0;
};

// The stopper of a JavaScript runtime's isolate (its thread-safe isolate handle).
std::shared_ptr<IsolateStopper> isolate_stopper(const host::JsRuntime& runtime);

class WorkerTerminationManager {
 public:
  WorkerTerminationManager(std::string tenant_id, TerminationConfig config,
                           std::shared_ptr<common::async::Clock> clock =
                               common::async::Clock::steady());
  WorkerTerminationManager(const WorkerTerminationManager&) = delete;
  WorkerTerminationManager& operator=(const WorkerTerminationManager&) = delete;
  ~WorkerTerminationManager();

  // The isolate the guard stops; with hard termination enabled the watchdog is armed at each
  // start_monitoring from now on.
  void attach(std::shared_ptr<IsolateStopper> stopper);

  // Starts the clock of a new request: clears the terminated mark, drops a stop request left
  // over from the previous one and arms the watchdog at the lower of the two limits.
  void start_monitoring();
  // Disarms the watchdog once the timed script is done (e.g. the bundle's top level has run); the
  // clock and the mark stay as they are.
  void end_monitoring();
  // Timeout (elapsed ms) past the wall limit, else past the runaway limit; sets the mark.
  common::Result<void, types::RuntimeError> check_should_terminate();
  // Stops the isolate's script (unless hard termination is disabled) and sets the mark.
  common::Result<void, types::RuntimeError> terminate_isolate();
  // Time since the request started; zero before the first start_monitoring.
  std::chrono::steady_clock::duration execution_time() const;
  std::uint64_t execution_time_ms() const;

  // True once a limit was passed or the isolate was stopped in this request (also by the
  // watchdog, from its own thread).
  bool is_terminated() const;

  const std::string& tenant_id() const;
  const TerminationConfig& config() const;

  struct State;

 private:
  void disarm();

  std::shared_ptr<State> state_;
  std::shared_ptr<common::async::Clock> clock_;
  std::uint64_t watchdog_id_ = 0;  // 0: not armed
};

}  // namespace runtime::termination
