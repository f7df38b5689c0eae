/*
 * Tracks one worker's heap use against its tenant's limit. A monitor coroutine measures the
 * isolate on a timer and stores the figure in shared atomic counters; the limit check reads that
 * stored figure and does no measuring of its own. Crossing the limit sets an out-of-memory flag
 * that nothing here clears. The owning guard and the coroutine also share a control block, so the
 * coroutine can outlive the guard without touching it. Stopping the monitor and awaiting its end
 * before destroying the guard is the orderly path; the destructor otherwise aborts it.
 */
#include "runtime/workers/memory.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/async/timer.hpp"

namespace runtime::memory {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  // Initialised once, on first use, so later calls only copy the shared pointer.
  static const auto log = common::log::get("runtime::memory");
  return log;
}

// percent × limit ÷ 100 in double precision, truncated into 0 .. u64 max.
std::uint64_t pressure_threshold(const MemoryConfig& config) {
  // With 75 percent and a limit of 1000 bytes this gives 750. Working in double avoids the
  // wraparound that an integer product could hit with a huge limit.
  const double t = static_cast<double>(config.pressure_threshold_percent) *
                   static_cast<double>(config.limit_bytes()) / 100.0;
  // Written as a negation so that NaN would also land here, as well as zero.
  if (!(t > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting a value that large to a 64-bit integer
  // is undefined, hence the clamp before the cast.
  if (t >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

// 16 × 2^20 = 16777216 bytes.
constexpr std::size_t k_min_heap_bytes = std::size_t{16} << 20;

}  // namespace

// ---------------------------------------------------------------------------------------------
// MemoryError

MemoryError MemoryError::limit_exceeded(std::string tenant_id, std::uint64_t current,
                                        std::uint64_t limit) {
  // Each factory fills only the fields that its kind's message and debug text read; the rest keep
  // their defaults.
  MemoryError e(Kind::LimitExceeded);
  e.tenant_id_ = std::move(tenant_id);
  e.current_ = current;
  e.limit_ = limit;
  return e;
}

MemoryError MemoryError::out_of_memory(std::string tenant_id) {
  MemoryError e(Kind::OutOfMemory);
  e.tenant_id_ = std::move(tenant_id);
  return e;
}

MemoryError MemoryError::monitoring_failed(std::string tenant_id, std::string error) {
  MemoryError e(Kind::MonitoringFailed);
  e.tenant_id_ = std::move(tenant_id);
  e.error_ = std::move(error);
  return e;
}

std::string MemoryError::message() const {
  switch (kind_) {
    case Kind::LimitExceeded:
      return fmt::format("Memory limit exceeded for tenant {}: {} bytes > {} bytes", tenant_id_,
                         current_, limit_);
    case Kind::OutOfMemory:
      return fmt::format("Out of memory for tenant {}", tenant_id_);
    case Kind::MonitoringFailed:
      return fmt::format("Memory monitoring failed for tenant {}: {}", tenant_id_, error_);
  }
  return {};
}

std::string MemoryError::debug() const {
  switch (kind_) {
    case Kind::LimitExceeded:
      return common::DebugStruct("LimitExceeded")
          .str("tenant_id", tenant_id_)
          .field("current", std::to_string(current_))
          .field("limit", std::to_string(limit_))
          .finish();
    case Kind::OutOfMemory:
      return common::DebugStruct("OutOfMemory").str("tenant_id", tenant_id_).finish();
    case Kind::MonitoringFailed:
      return common::DebugStruct("MonitoringFailed")
          .str("tenant_id", tenant_id_)
          .str("error", error_)
          .finish();
  }
  return {};
}

types::RuntimeError MemoryError::to_runtime_error() const {
  // The kind is not carried over: all three become the same resource-limit error and differ only
  // in text.
  return types::RuntimeError::resource_limit(message());
}

// ---------------------------------------------------------------------------------------------
// Heap limit

std::size_t isolate_heap_limit_bytes(const MemoryConfig& config) {
  if (!config.monitoring_enabled) return 0;
  const std::uint64_t limit = config.limit_bytes();
  // Matters only where size_t is narrower than 64 bits; the cast below would otherwise cut off the
  // high bits.
  if (limit > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  // The floor applies to the isolate alone. With a limit of 8388608 bytes the isolate gets
  // 16777216, while the usage checks still compare against 8388608.
  return std::max(static_cast<std::size_t>(limit), k_min_heap_bytes);
}

// ---------------------------------------------------------------------------------------------
// MemoryManager

MemoryManager::MemoryManager(std::string tenant_id, MemoryConfig config)
    : tenant_id_(std::move(tenant_id)),
      config_(config),
      counters_(std::make_shared<MemoryCounters>()) {}

common::Result<void, MemoryError> MemoryManager::check_memory_limit() const {
  if (!config_.monitoring_enabled) return {};
  // The last figure the monitor stored, so it can lag by about one period, and it is 0 until the
  // first tick has run.
  const std::uint64_t usage = counters_->current_usage.load(std::memory_order_acquire);
  const std::uint64_t limit = config_.limit_bytes();
  // Strictly greater: usage equal to the limit passes. With a limit of 0, any non-zero usage
  // fails.
  if (usage > limit) {
    counters_->oom_triggered.store(true, std::memory_order_release);
    logger()->error("Memory limit exceeded for tenant {}: {} bytes > {} bytes", tenant_id_, usage,
                    limit);
    return common::Err(MemoryError::limit_exceeded(tenant_id_, usage, limit));
  }
  const std::uint64_t threshold = pressure_threshold(config_);
  // Pressure is only logged, on every call while it lasts; the check still succeeds.
  if (usage > threshold) {
    logger()->warn("Memory pressure for tenant {}: {} bytes > {} bytes ({}% threshold)", tenant_id_,
                   usage, threshold, config_.pressure_threshold_percent);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// MemoryMonitor

struct MemoryMonitor::Control {
  bool aborted = false;  // set by the guard's destructor; the task then ends without a word
  // May be empty, in which case each tick keeps the previous figure.
  UsageSource source;
};

MemoryMonitor::MemoryMonitor(std::string tenant_id, MemoryConfig config,
                             std::shared_ptr<MemoryCounters> counters,
                             std::shared_ptr<Control> control)
    : tenant_id_(std::move(tenant_id)),
      config_(config),
      counters_(std::move(counters)),
      control_(std::move(control)) {}

std::uint64_t MemoryMonitor::estimate_memory_usage() {
  // Measured, not estimated: the isolate's own heap figure. Without a source the figure stays.
  if (control_->source) return control_->source();
  return counters_->current_usage.load(std::memory_order_acquire);
}

common::async::Task<void> MemoryMonitor::monitor(common::async::OneshotReceiver<bool> shutdown,
                                                 std::chrono::steady_clock::duration period) {
  using namespace common::async;
  if (!config_.monitoring_enabled) {
    logger()->debug("Memory monitoring disabled for tenant: {}", tenant_id_);
    co_return;
  }
  logger()->debug("Starting memory monitoring for tenant {} - limit: {} MB", tenant_id_,
                  config_.limit_mb);
  const std::uint64_t limit = config_.limit_bytes();
  const std::uint64_t threshold = pressure_threshold(config_);
  Interval interval(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    // Whichever finishes first wins: index 0 is the shutdown channel, index 1 a timer tick.
    auto next = co_await (shutdown.recv() || interval.tick());
    // Tested before the index because the guard's destructor also wakes this wait, and by then the
    // guard is going away and its source has been cleared.
    if (control_->aborted) co_return;
    if (next.index() == 0) {
      logger()->info("Memory monitor for tenant {} received shutdown signal.", tenant_id_);
      logger()->debug("Memory monitoring stopped for tenant: {}", tenant_id_);
      co_return;
    }
    const std::uint64_t usage = estimate_memory_usage();
    counters_->current_usage.store(usage, std::memory_order_release);
    std::uint64_t peak = counters_->peak_usage.load(std::memory_order_acquire);
    // Raises the peak but never lowers it. A failed exchange reloads `peak`, so the loop ends once
    // the stored value is at least `usage`: with 100 stored and 150 measured it writes 150, and
    // with 200 stored it writes nothing.
    while (peak < usage && !counters_->peak_usage.compare_exchange_weak(peak, usage)) {
    }
    if (usage > limit) {
      logger()->error("Memory limit exceeded for tenant {}: {} bytes > {} bytes", tenant_id_, usage,
                      limit);
      // The task ends after this, so no later tick replaces the stored figure and later limit
      // checks go on failing.
      counters_->oom_triggered.store(true, std::memory_order_release);
      logger()->debug("Memory monitoring stopped for tenant: {}", tenant_id_);
      co_return;
    }
    if (usage > threshold) {
      // The limit cannot be 0 here: non-zero usage would have returned above, and zero usage is
      // not above a threshold of 0. Usage of 999 against 1000 gives 99.9, logged as 99.
      const double share = static_cast<double>(usage) / static_cast<double>(limit) * 100.0;
      const std::uint32_t percent =
          !(share > 0) ? 0u
          : share >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                  : static_cast<std::uint32_t>(share);
      logger()->debug("Memory pressure for tenant {}: {} bytes ({}%)", tenant_id_, usage, percent);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// WorkerMemoryManager

WorkerMemoryManager::WorkerMemoryManager(std::string tenant_id, MemoryConfig config,
                                         UsageSource source)
    : manager_(std::move(tenant_id), config),
      control_(std::make_shared<MemoryMonitor::Control>()) {
  control_->source = std::move(source);
}

WorkerMemoryManager::~WorkerMemoryManager() {
  // Empty when monitoring never started or stop_monitoring() has already taken the receiver, so
  // there is no task to abort.
  if (!monitor_done_) return;
  logger()->warn(
      "WorkerMemoryManager for tenant {} dropped without calling stop_monitoring(). This can "
      "lead to resource leaks or panics.",
      manager_.tenant_id());
  // Abort: the task wakes on the dropped signal, sees the flag and ends without touching the
  // source (whose isolate may be about to go).
  control_->aborted = true;
  control_->source = nullptr;
  shutdown_sender_.reset();
}

void WorkerMemoryManager::set_usage_source(UsageSource source) {
  // The monitor reads the source through the shared control block, so a running one uses the
  // replacement from its next tick.
  control_->source = std::move(source);
}

void WorkerMemoryManager::start_monitoring(common::async::Executor executor,
                                           std::chrono::steady_clock::duration period) {
  // A second call while a monitor is held does nothing, which prevents two tasks from writing the
  // same counters.
  if (monitor_done_) return;
  auto [shutdown_tx, shutdown_rx] = common::async::oneshot<bool>();
  auto [done_tx, done_rx] = common::async::oneshot<bool>();
  // Owned by the coroutine's lambda and given copies or shared pointers only, so it holds no
  // reference back to this guard.
  auto monitor = std::make_shared<MemoryMonitor>(manager_.tenant_id(), manager_.config(),
                                                 manager_.counters(), control_);
  boost::asio::co_spawn(
      executor,
      [monitor, rx = std::move(shutdown_rx), period]() mutable -> common::async::Task<void> {
        co_await monitor->monitor(std::move(rx), period);
      },
      [done = std::move(done_tx)](std::exception_ptr error) mutable {
        // Runs when the task ends for whatever reason, reducing an exception to true and a normal
        // end to false.
        done.send(error != nullptr);
      });
  monitor_done_.emplace(std::move(done_rx));
  shutdown_sender_.emplace(std::move(shutdown_tx));
}

common::async::Task<void> WorkerMemoryManager::stop_monitoring() {
  if (shutdown_sender_) {
    auto sender = std::move(*shutdown_sender_);
    shutdown_sender_.reset();
    sender.send(true);  // a monitor that has already ended is not an error
  }
  if (!monitor_done_) co_return;
  // Taken out of the member before suspending, so a second call during the wait returns at once
  // and the destructor no longer sees a running monitor.
  auto done = std::move(*monitor_done_);
  monitor_done_.reset();
  auto panicked = co_await done.recv();
  // A channel that closed without a value counts as a normal end.
  if (panicked.value_or(false)) {
    logger()->error("Memory monitoring task panicked for tenant {}", manager_.tenant_id());
  }
}

bool WorkerMemoryManager::is_oom_triggered() const {
  return manager_.counters()->oom_triggered.load(std::memory_order_acquire);
}

void WorkerMemoryManager::trigger_oom() {
  // Sets the same flag as a measured overrun, but leaves the usage figures alone, so
  // check_memory_limit() can still succeed afterwards.
  manager_.counters()->oom_triggered.store(true, std::memory_order_release);
}

}  // namespace runtime::memory
