// Per-tenant admission: a token bucket for the request rate, a fair semaphore for concurrent
// requests and a bounded, timed wait queue. Thread-safe; one manager per executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/async/clock.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/concurrency_config.hpp"

namespace runtime::concurrency {

using ClockPtr = std::shared_ptr<common::async::Clock>;

// Why a tenant's request was not admitted. Each kind carries the tenant id and its fixed text.
class ConcurrencyError {
 public:
  enum class Kind { RateLimitExceeded, QueueFull, QueueTimeout, SemaphoreClosed };

  static ConcurrencyError rate_limit_exceeded(std::string tenant_id, std::uint32_t limit);
  static ConcurrencyError queue_full(std::string tenant_id, std::uint32_t max_queue_size);
  static ConcurrencyError queue_timeout(std::string tenant_id, std::uint64_t timeout_ms);
  static ConcurrencyError semaphore_closed(std::string tenant_id);

  Kind kind() const { return kind_; }
  const std::string& tenant_id() const { return tenant_id_; }
  // limit (req/s), max_queue_size or timeout_ms; 0 for SemaphoreClosed.
  std::uint64_t value() const { return value_; }
  // "Rate limit exceeded for tenant t: 20 req/s", "Queue full for tenant t: 100 requests", ...
  std::string message() const;
  std::string to_string() const { return message(); }
  // RateLimitExceeded { tenant_id: "t", limit: 20 }
  std::string debug() const;
  // The executor's form: ResourceLimit with "Concurrency control: " and the message.
  types::RuntimeError to_runtime_error() const;

  bool operator==(const ConcurrencyError&) const = default;

 private:
  ConcurrencyError(Kind kind, std::string tenant_id, std::uint64_t value)
      : kind_(kind), tenant_id_(std::move(tenant_id)), value_(value) {}
  Kind kind_;
  std::string tenant_id_;
  std::uint64_t value_;
};

// A tenant's request-rate limiter: starts full at `capacity` tokens and regains `refill_rate`
// tokens per second of the clock, up to `capacity`. Takes and refills are lock-free against each
// other (compare-and-swap loops), so no take is lost and no request passes without a token.
class TokenBucket {
 public:
  TokenBucket(std::string tenant_id, std::uint32_t refill_rate, std::uint32_t capacity,
              ClockPtr clock = common::async::Clock::steady());

  // Refills, then takes one token; false when the bucket is empty.
  bool try_consume();
  // Adds the whole tokens earned since the last refill that added any; a fraction of a token
  // keeps accumulating because the refill time only moves when tokens are added.
  void refill_tokens();

  std::uint32_t available() const { return tokens_.load(std::memory_order_acquire); }
  std::uint32_t capacity() const { return capacity_; }
  common::async::Clock::time_point last_refill() const;

 private:
  std::string tenant_id_;
  std::atomic<std::uint32_t> tokens_;
  mutable std::mutex refill_mutex_;  // guards last_refill_; refills run one at a time
  common::async::Clock::time_point last_refill_;
  std::uint32_t capacity_;
  std::uint32_t refill_rate_;
  ClockPtr clock_;
};

// One admitted request's hold on its tenant's semaphore; gives the permit back when destroyed.
class ConcurrencyPermit {
 public:
  ConcurrencyPermit(std::string tenant_id, common::async::SemaphorePermit permit)
      : tenant_id_(std::move(tenant_id)), permit_(std::move(permit)) {}
  ConcurrencyPermit(ConcurrencyPermit&&) noexcept = default;
  ConcurrencyPermit& operator=(ConcurrencyPermit&&) noexcept;
  ConcurrencyPermit(const ConcurrencyPermit&) = delete;
  ConcurrencyPermit& operator=(const ConcurrencyPermit&) = delete;
  ~ConcurrencyPermit();

  const std::string& tenant_id() const { return tenant_id_; }

 private:
  void release();
  std::string tenant_id_;
  common::async::SemaphorePermit permit_;
};

using PermitResult = common::Result<ConcurrencyPermit, ConcurrencyError>;

// One tenant's admission state, shared between the manager and the calls in progress.
class TenantConcurrencyControl {
 public:
  TenantConcurrencyControl(std::string tenant_id, ConcurrencyConfig config,
                           ClockPtr clock = common::async::Clock::steady());

  // Rate check, then a free permit at once, else a place in the wait queue.
  common::async::Task<PermitResult> try_acquire_permit();
  // Joins the wait queue (QueueFull when `enabled` and it already holds `max_queue_size`
  // requests) and waits up to `queue_timeout_ms` for a permit. Leaving the queue in any way,
  // also by the caller abandoning the wait, gives the place back.
  common::async::Task<PermitResult> queue_request();

  const std::string& tenant_id() const { return tenant_id_; }
  const ConcurrencyConfig& config() const { return config_; }
  TokenBucket& token_bucket() { return token_bucket_; }
  // Requests now waiting for a permit.
  std::uint32_t queue_size() const { return queue_size_->load(std::memory_order_acquire); }
  std::size_t available_permits() const { return semaphore_->available_permits(); }

 private:
  std::string tenant_id_;
  TokenBucket token_bucket_;
  ConcurrencyConfig config_;
  std::shared_ptr<common::async::Semaphore> semaphore_;
  std::shared_ptr<std::atomic<std::uint32_t>> queue_size_;
};

// The tenants' controls of one executor; a tenant's control is made on its first request and
// kept for the manager's life.
class ConcurrencyManager {
 public:
  explicit ConcurrencyManager(ConcurrencyConfig config,
                              ClockPtr clock = common::async::Clock::steady());

  // The tenant's permit, or why it was refused.
  common::async::Task<PermitResult> try_acquire_permit(std::string tenant_id);
  // The tenant's control, created on first use (exactly one per tenant).
  std::shared_ptr<TenantConcurrencyControl> get_tenant_control(const std::string& tenant_id);
  // The same, created on first use from `config` (the tenant's own policy) instead of the
  // manager's; a control that exists already is returned as it is.
  std::shared_ptr<TenantConcurrencyControl> get_tenant_control(const std::string& tenant_id,
                                                               const ConcurrencyConfig& config);

  const ConcurrencyConfig& config() const { return config_; }

 private:
  mutable std::shared_mutex mutex_;  // guards tenant_controls_
  std::unordered_map<std::string, std::shared_ptr<TenantConcurrencyControl>> tenant_controls_;
  ConcurrencyConfig config_;
  ClockPtr clock_;
};

}  // namespace runtime::concurrency
