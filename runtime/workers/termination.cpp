#include "runtime/workers/termination.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"

namespace runtime::termination {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = common::log::get("runtime::termination");
  return log;
}

// One thread for the whole process that fires callbacks at their deadlines. After disarm(id)
// returns, the callback of `id` neither runs nor will run, so a stale stop never reaches the
// next request. Never destroyed: worker threads may still disarm during process exit.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static Watchdog& instance() {
    static Watchdog* watchdog = new Watchdog();
    return *watchdog;
  }

  std::uint64_t arm(Clock::time_point deadline, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(deadline, id), std::move(fire));
    deadlines_.emplace(id, deadline);
    if (!thread_started_) {
      std::thread([this] { run(); }).detach();
      thread_started_ = true;
    }
    changed_.notify_one();
    return id;
  }

  void disarm(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (auto it = deadlines_.find(id); it != deadlines_.end()) {
      entries_.erase(std::make_pair(it->second, id));
      deadlines_.erase(it);
    }
    idle_.wait(lock, [&] { return running_ != id; });
  }

 private:
  Watchdog() = default;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be disarmed (its node freed) while this thread sleeps on it.
      const Clock::time_point deadline = first->first.first;
      if (Clock::now() < deadline) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      const std::uint64_t id = first->first.second;
      auto fire = std::move(first->second);
      entries_.erase(first);
      deadlines_.erase(id);
      running_ = id;
      lock.unlock();
      fire();
      lock.lock();
      running_ = 0;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::condition_variable idle_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> entries_;
  std::unordered_map<std::uint64_t, Clock::time_point> deadlines_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;
  bool thread_started_ = false;
};

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct WorkerTerminationManager::State {
  std::string tenant_id;
  TerminationConfig config;
  std::optional<common::async::Clock::time_point> start_time;  // worker thread only
  std::atomic<bool> terminated{false};
  std::shared_ptr<IsolateStopper> stopper;  // set before arming; not changed while armed

  // Sets the mark, then stops the isolate; called by terminate_isolate and by the watchdog. The
  // mark comes first: the worker thread, woken by the stop, must find it to report Timeout.
  void stop() {
    logger()->info("Terminating V8 isolate for tenant: {}", tenant_id);
    terminated.store(true, std::memory_order_release);
    if (stopper) stopper->terminate();
    logger()->info("V8 isolate terminated for tenant: {}", tenant_id);
  }
};

WorkerTerminationManager::WorkerTerminationManager(std::string tenant_id, TerminationConfig config,
                                                   std::shared_ptr<common::async::Clock> clock)
    : state_(std::make_shared<State>()), clock_(std::move(clock)) {
  state_->tenant_id = std::move(tenant_id);
  state_->config = config;
}

WorkerTerminationManager::~WorkerTerminationManager() { disarm(); }

void WorkerTerminationManager::attach(std::shared_ptr<IsolateStopper> stopper) {
  disarm();
  state_->stopper = std::move(stopper);
}

void WorkerTerminationManager::disarm() {
  if (watchdog_id_ == 0) return;
  Watchdog::instance().disarm(std::exchange(watchdog_id_, 0));
}

void WorkerTerminationManager::start_monitoring() {
  disarm();
  if (state_->stopper) state_->stopper->cancel_pending();
  state_->start_time = clock_->now();
  state_->terminated.store(false, std::memory_order_release);
  const auto& config = state_->config;
  logger()->debug("Started termination monitoring for tenant {} - CPU: {}ms, Wall: {}ms",
                  state_->tenant_id, config.cpu_time_limit_ms, config.wall_time_limit_ms);

  // The checks run only between event-loop turns; the watchdog stops a script that never
  // yields, one millisecond after the lower limit so the following check fails too.
  constexpr std::uint64_t k_max_ms = std::uint64_t{1} << 40;  // ~35 years: beyond it, never
  const std::uint64_t limit = std::min(config.wall_time_limit_ms, config.runaway_limit_ms);
  if (config.hard_termination_enabled && state_->stopper && limit < k_max_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit + 1);
    watchdog_id_ = Watchdog::instance().arm(deadline, [state = state_] { state->stop(); });
  }
}

void WorkerTerminationManager::end_monitoring() { disarm(); }

common::Result<void, types::RuntimeError> WorkerTerminationManager::check_should_terminate() {
  const auto& config = state_->config;
  if (!config.hard_termination_enabled || !state_->start_time) return {};
  const std::uint64_t elapsed = execution_time_ms();
  if (elapsed > config.wall_time_limit_ms) {
    state_->terminated.store(true, std::memory_order_release);
    logger()->warn("Wall time limit exceeded for tenant {}: {}ms > {}ms", state_->tenant_id,
                   elapsed, config.wall_time_limit_ms);
    return common::Err(types::RuntimeError::timeout(elapsed));
  }
  if (elapsed > config.runaway_limit_ms) {
    state_->terminated.store(true, std::memory_order_release);
    logger()->warn("Runaway execution detected for tenant {}: {}ms > {}ms", state_->tenant_id,
                   elapsed, config.runaway_limit_ms);
    return common::Err(types::RuntimeError::timeout(elapsed));
  }
  return {};
}

common::Result<void, types::RuntimeError> WorkerTerminationManager::terminate_isolate() {
  if (!state_->config.hard_termination_enabled) {
    logger()->debug("Hard termination disabled for tenant: {}", state_->tenant_id);
    return {};
  }
  state_->stop();
  return {};
}

std::chrono::steady_clock::duration WorkerTerminationManager::execution_time() const {
  if (!state_->start_time) return {};
  const auto now = clock_->now();
  return now > *state_->start_time ? now - *state_->start_time
                                   : std::chrono::steady_clock::duration{};
}

std::uint64_t WorkerTerminationManager::execution_time_ms() const {
  return whole_ms(execution_time());
}

bool WorkerTerminationManager::is_terminated() const {
  return state_->terminated.load(std::memory_order_acquire);
}

const std::string& WorkerTerminationManager::tenant_id() const { return state_->tenant_id; }
const TerminationConfig& WorkerTerminationManager::config() const { return state_->config; }

}  // namespace runtime::termination
