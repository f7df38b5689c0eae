/*
 * Decides whether a tenant's request may start, and hands back either a permit to hold or the
 * reason for refusal. A request goes from the manager, which finds or creates the tenant's
 * control, to the token bucket, then to the semaphore, and only when no permit is free into the
 * timed wait queue. The control is shared by the tenant's requests, so its token count, permits
 * and queue count are common to them. A granted permit occupies a semaphore slot until it is
 * destroyed, which makes room for another request.
 */
#include "runtime/workers/concurrency.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/debug_format.hpp"
#include "common/log.hpp"

namespace runtime::concurrency {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  // Fetched on the first call, not during program start-up; C++ makes the initialisation of a
  // local static thread-safe.
  static const auto log = common::log::get("runtime::concurrency");
  return log;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConcurrencyError

ConcurrencyError ConcurrencyError::rate_limit_exceeded(std::string tenant_id, std::uint32_t limit) {
  return ConcurrencyError(Kind::RateLimitExceeded, std::move(tenant_id), limit);
}
ConcurrencyError ConcurrencyError::queue_full(std::string tenant_id, std::uint32_t max_queue_size) {
  return ConcurrencyError(Kind::QueueFull, std::move(tenant_id), max_queue_size);
}
ConcurrencyError ConcurrencyError::queue_timeout(std::string tenant_id, std::uint64_t timeout_ms) {
  return ConcurrencyError(Kind::QueueTimeout, std::move(tenant_id), timeout_ms);
}
ConcurrencyError ConcurrencyError::semaphore_closed(std::string tenant_id) {
  return ConcurrencyError(Kind::SemaphoreClosed, std::move(tenant_id), 0);
}

std::string ConcurrencyError::message() const {
  switch (kind_) {
    case Kind::RateLimitExceeded:
      return fmt::format("Rate limit exceeded for tenant {}: {} req/s", tenant_id_, value_);
    case Kind::QueueFull:
      return fmt::format("Queue full for tenant {}: {} requests", tenant_id_, value_);
    case Kind::QueueTimeout:
      return fmt::format("Queue timeout for tenant {} after {}ms", tenant_id_, value_);
    case Kind::SemaphoreClosed:
      return fmt::format("Semaphore closed for tenant {}", tenant_id_);
  }
  // Reached only if kind_ holds none of the listed values. With no default case, compilers can
  // warn when a new Kind is left out.
  return {};
}

std::string ConcurrencyError::debug() const {
  // field() gets the number as ready text, while str() is used for the id, which is shown in
  // quotes.
  auto number = [this] { return std::to_string(value_); };
  switch (kind_) {
    case Kind::RateLimitExceeded:
      return common::DebugStruct("RateLimitExceeded")
          .str("tenant_id", tenant_id_)
          .field("limit", number())
          .finish();
    case Kind::QueueFull:
      return common::DebugStruct("QueueFull")
          .str("tenant_id", tenant_id_)
          .field("max_queue_size", number())
          .finish();
    case Kind::QueueTimeout:
      return common::DebugStruct("QueueTimeout")
          .str("tenant_id", tenant_id_)
          .field("timeout_ms", number())
          .finish();
    case Kind::SemaphoreClosed:
      return common::DebugStruct("SemaphoreClosed").str("tenant_id", tenant_id_).finish();
  }
  return {};
}

// All four kinds become ResourceLimit, so the kind survives only in the text. The executor also
// treats ResourceLimit as a reason to drop a worker, but an admission refusal returns before any
// worker is looked up.
types::RuntimeError ConcurrencyError::to_runtime_error() const {
  return types::RuntimeError::resource_limit("Concurrency control: " + message());
}

// ---------------------------------------------------------------------------------------------
// TokenBucket

TokenBucket::TokenBucket(std::string tenant_id, std::uint32_t refill_rate, std::uint32_t capacity,
                         ClockPtr clock)
    : tenant_id_(std::move(tenant_id)),
      tokens_(capacity),
      last_refill_(clock->now()),
      capacity_(capacity),
      refill_rate_(refill_rate),
      clock_(std::move(clock)) {}

common::async::Clock::time_point TokenBucket::last_refill() const {
  // refill_tokens() writes last_refill_ under this mutex; the time point is not atomic, so reading
  // it needs the lock too.
  std::lock_guard lock(refill_mutex_);
  return last_refill_;
}

void TokenBucket::refill_tokens() {
  const auto now = clock_->now();
  std::lock_guard lock(refill_mutex_);
  // The clock is read before the lock is taken, so another thread may have stored a later time
  // meanwhile. That counts as no time elapsed, not as a negative span.
  const auto elapsed = now > last_refill_ ? now - last_refill_ : common::async::Clock::duration{};
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double earned = static_cast<double>(refill_rate_) * seconds;
  constexpr double k_max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // Rounds down to whole tokens: at 20 per second, 30 ms earns 0.6 and adds none, while 60 ms
  // since the same refill earns 1.2 and adds one. The limit is tested before the cast because
  // converting a double too large for the integer type is undefined.
  const std::uint32_t added =
      earned >= k_max ? std::numeric_limits<std::uint32_t>::max()
                      : (earned > 0 ? static_cast<std::uint32_t>(earned) : 0u);
  if (added == 0) return;

  // Adds with a compare-and-swap loop so that takes landing meanwhile are kept, not overwritten.
  std::uint32_t current = tokens_.load(std::memory_order_acquire);
  std::uint32_t total;
  do {
    // The sum is made in 64 bits so it cannot wrap before the cap applies: 30 tokens plus 20 with
    // a capacity of 40 gives 40. A failed exchange reloads current, so total is worked out afresh
    // on each pass.
    total = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(current) + added, capacity_));
  } while (!tokens_.compare_exchange_weak(current, total, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
  // The time also moves when the bucket was already full, so a long idle spell cannot be saved up
  // beyond the capacity.
  last_refill_ = now;
  logger()->debug("Refilled {} tokens for tenant {}, total: {}", added, tenant_id_, total);
}

bool TokenBucket::try_consume() {
  // Refilling comes first so that tokens earned since the last call count for this request. The
  // call does not wait for a token.
  refill_tokens();
  std::uint32_t current = tokens_.load(std::memory_order_acquire);
  // A failed exchange means another take or a refill changed the count: retry with the new
  // value, so a request passes only by taking a token.
  while (current > 0) {
    // The loop condition keeps current above zero here, so the unsigned subtraction cannot wrap.
    if (tokens_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      logger()->debug("Token consumed for tenant {}, remaining: {}", tenant_id_, current - 1);
      return true;
    }
  }
  logger()->debug("No tokens available for tenant {}", tenant_id_);
  return false;
}

// ---------------------------------------------------------------------------------------------
// ConcurrencyPermit

ConcurrencyPermit& ConcurrencyPermit::operator=(ConcurrencyPermit&& other) noexcept {
  // Without this check a self-move would give the permit back. The old permit is released before
  // the id is replaced, so the log names the tenant it belonged to.
  if (this != &other) {
    release();
    tenant_id_ = std::move(other.tenant_id_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

ConcurrencyPermit::~ConcurrencyPermit() { release(); }

void ConcurrencyPermit::release() {
  // Keeps the destructor of a moved-from object from logging a release that did not happen.
  if (permit_.count() == 0) return;  // moved from
  logger()->debug("Released concurrency permit for tenant {}", tenant_id_);
  permit_.release();
}

// ---------------------------------------------------------------------------------------------
// TenantConcurrencyControl

TenantConcurrencyControl::TenantConcurrencyControl(std::string tenant_id, ConcurrencyConfig config,
                                                   ClockPtr clock)
    : tenant_id_(std::move(tenant_id)),
      token_bucket_(tenant_id_, config.requests_per_second, config.burst_size, std::move(clock)),
      config_(config),
      semaphore_(std::make_shared<common::async::Semaphore>(config.max_concurrent_requests)),
      queue_size_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

common::async::Task<PermitResult> TenantConcurrencyControl::try_acquire_permit() {
  // The token is spent even if the queue then refuses the request or the wait times out, so the
  // rate counts attempts. With a burst of 40 and one permit, 41 simultaneous requests on a full
  // bucket give one permit, 39 waiters and one rate refusal, if nothing is refilled or released
  // meanwhile.
  if (!token_bucket_.try_consume()) {
    co_return common::Err(
        ConcurrencyError::rate_limit_exceeded(tenant_id_, config_.requests_per_second));
  }
  if (auto permit = semaphore_->try_acquire()) {
    logger()->debug("Acquired concurrency permit for tenant {}", tenant_id_);
    co_return ConcurrencyPermit(tenant_id_, std::move(*permit));
  }
  co_return co_await queue_request();
}

namespace {

// Holds one place in a tenant's wait queue; gives it back however the wait ends, including
// when the awaiting coroutine is destroyed unfinished.
class QueuePlace {
 public:
  // Takes over an increment the caller has already made; it does not add one itself.
  explicit QueuePlace(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {}
  // A copy would subtract the same place twice and wrap the unsigned count.
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;
  ~QueuePlace() { count_->fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

}  // namespace

common::async::Task<PermitResult> TenantConcurrencyControl::queue_request() {
  // The bound is checked on the incremented count itself, so concurrent arrivals can never
  // carry the queue past max_queue_size.
  const std::uint32_t before = queue_size_->fetch_add(1, std::memory_order_acq_rel);
  // Must directly follow the increment, so that every later exit, including the refusal below,
  // undoes it.
  QueuePlace place(queue_size_);
  // With a bound of 100, a request that finds 99 becomes number 100 and waits; one that finds 100
  // is refused. Turning `enabled` off lifts only this bound: the rate check and the semaphore
  // still apply.
  if (config_.enabled && before >= config_.max_queue_size) {
    logger()->warn("Queue limit exceeded for tenant {}: {} >= {}", tenant_id_, before,
                   config_.max_queue_size);
    co_return common::Err(ConcurrencyError::queue_full(tenant_id_, config_.max_queue_size));
  }
  const std::uint32_t position = before + 1;
  logger()->debug("Queueing request for tenant {}, position: {}", tenant_id_, position);

  // Durations beyond what the clock can hold are clamped (effectively no time limit).
  constexpr auto k_max_wait = std::chrono::hours(24 * 365 * 100);
  // Compared in milliseconds before converting, since a huge setting would overflow a nanosecond
  // clock. The cap of 876,000 hours is about 3.15e18 ns, which fits in a signed 64-bit count.
  const auto wait = config_.queue_timeout_ms >= static_cast<std::uint64_t>(
                                                    std::chrono::milliseconds(k_max_wait).count())
                        ? std::chrono::steady_clock::duration(k_max_wait)
                        : std::chrono::steady_clock::duration(
                              std::chrono::milliseconds(config_.queue_timeout_ms));
  // This copy keeps the semaphore alive while the coroutine is suspended. The control itself must
  // also outlive the wait, because the code after it reads tenant_id_ and config_.
  auto semaphore = semaphore_;
  auto acquired = co_await semaphore->acquire_for(wait);
  if (acquired.ok()) {
    logger()->debug("Acquired queued permit for tenant {}", tenant_id_);
    co_return ConcurrencyPermit(tenant_id_, std::move(acquired).value());
  }
  if (acquired.error().kind() == common::async::AsyncError::Kind::TimedOut) {
    logger()->warn("Queue timeout for tenant {} after {}ms", tenant_id_, config_.queue_timeout_ms);
    co_return common::Err(ConcurrencyError::queue_timeout(tenant_id_, config_.queue_timeout_ms));
  }
  // Every failure other than a timeout is reported as a closed semaphore.
  co_return common::Err(ConcurrencyError::semaphore_closed(tenant_id_));
}

// ---------------------------------------------------------------------------------------------
// ConcurrencyManager

ConcurrencyManager::ConcurrencyManager(ConcurrencyConfig config, ClockPtr clock)
    : config_(config), clock_(std::move(clock)) {}

std::shared_ptr<TenantConcurrencyControl> ConcurrencyManager::get_tenant_control(
    const std::string& tenant_id) {
  return get_tenant_control(tenant_id, config_);
}

// To give a tenant its own policy, call this before the tenant's first request; otherwise that
// request creates the control from the manager's config.
std::shared_ptr<TenantConcurrencyControl> ConcurrencyManager::get_tenant_control(
    const std::string& tenant_id, const ConcurrencyConfig& config) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = tenant_controls_.find(tenant_id); it != tenant_controls_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  // A shared lock cannot be upgraded, so another thread may have added the tenant between the two
  // locks. Without this second look the caller could get a separate control with its own tokens
  // and permits, unknown to the map.
  if (auto it = tenant_controls_.find(tenant_id); it != tenant_controls_.end()) return it->second;
  auto control = std::make_shared<TenantConcurrencyControl>(tenant_id, config, clock_);
  tenant_controls_.emplace(tenant_id, control);
  logger()->info("Created concurrency control for tenant: {}", tenant_id);
  return control;
}

common::async::Task<PermitResult> ConcurrencyManager::try_acquire_permit(std::string tenant_id) {
  // Held in the coroutine frame so that the control outlives any wait in its queue.
  auto control = get_tenant_control(tenant_id);
  co_return co_await control->try_acquire_permit();
}

}  // namespace runtime::concurrency
