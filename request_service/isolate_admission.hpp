// IsolateAdmission: the server-wide bound on isolates running at once, with a bounded line of
// requests waiting for a place. Shared by every request task; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"

namespace request_service::isolate_admission {

struct AdmissionConfig {
  std::size_t max_running = 1;  // isolates at once
  std::size_t max_waiting = 0;  // requests waiting for a place at once
};

// A place to run one isolate, held until the isolate has been shut down, and how long the request
// waited for it.
struct Admitted {
  common::async::SemaphorePermit permit;
  std::chrono::steady_clock::duration waited{};
};

class IsolateAdmission {
 public:
  explicit IsolateAdmission(AdmissionConfig config);

  // Isolates at once for this machine: one per hardware thread, and no more than half the
  // physical memory holds at `memory_limit_mb` each; at least one.
  static std::size_t default_max_running(std::uint64_t memory_limit_mb);
  // The default configuration: default_max_running places and a line eight times as long.
  static AdmissionConfig default_config(std::uint64_t memory_limit_mb);

  // A place now, or after waiting in arrival order for at most `max_wait`; nullopt when the line
  // is full or the wait runs out (the caller answers 503). `on_wait`, when set, is called once the
  // request has joined the line (waiting() counts it), before it waits.
  common::async::Task<std::optional<Admitted>> admit(std::chrono::steady_clock::duration max_wait,
                                                     std::function<void()> on_wait = {});

  // A place now without waiting, and only while nobody waits in line; nullopt otherwise.
  std::optional<Admitted> try_admit();

  std::size_t available() const { return places_.available_permits(); }
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  const AdmissionConfig& config() const { return config_; }

 private:
  AdmissionConfig config_;
  common::async::Semaphore places_;
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace request_service::isolate_admission
