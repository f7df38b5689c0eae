/*
 * Limits running isolates with a semaphore and waiting requests with a counter. admit takes a free
 * place at once or joins the line, while try_admit never joins it. The permit inside Admitted is
 * the place itself, so whoever holds it decides how long the place stays taken.
 */
#include "request_service/isolate_admission.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace request_service::isolate_admission {

// With 0 places nobody could ever be admitted, so at least one is made; config() still gives the
// number as it was passed.
IsolateAdmission::IsolateAdmission(AdmissionConfig config)
    : config_(config), places_(std::max<std::size_t>(1, config.max_running)) {}

std::size_t IsolateAdmission::default_max_running(std::uint64_t memory_limit_mb) {
  // hardware_concurrency may give 0 when the number is unknown.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0 || memory_limit_mb == 0) return cores;
  // The shift comes last and turns bytes into MB. With 4194304 pages of 4096 bytes (16 GB) half is
  // 8192 MB, which at 128 MB each allows 64 isolates.
  const std::uint64_t half_mb =
      static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page_size) >> 20;
  const std::uint64_t by_memory = std::max<std::uint64_t>(1, half_mb / memory_limit_mb);
  return static_cast<std::size_t>(std::min<std::uint64_t>(cores, by_memory));
}

AdmissionConfig IsolateAdmission::default_config(std::uint64_t memory_limit_mb) {
  const std::size_t running = default_max_running(memory_limit_mb);
  return AdmissionConfig{running, running * 8};
}

std::optional<Admitted> IsolateAdmission::try_admit() {
  if (waiting_.load(std::memory_order_relaxed) > 0) return std::nullopt;
  auto now = places_.try_acquire();
  if (!now) return std::nullopt;
  return Admitted{std::move(*now), {}};
}

common::async::Task<std::optional<Admitted>> IsolateAdmission::admit(
    std::chrono::steady_clock::duration max_wait, std::function<void()> on_wait) {
  if (auto now = places_.try_acquire()) co_return Admitted{std::move(*now), {}};
  // Join the line only while it has room; the count is taken before the check so that a burst
  // cannot overfill it.
  if (waiting_.fetch_add(1, std::memory_order_relaxed) >= config_.max_waiting) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  if (on_wait) on_wait();
  const auto start = std::chrono::steady_clock::now();
  auto permit = co_await places_.acquire_for(max_wait);
  // Done before the result is looked at, so that a wait that ran out leaves the line as well.
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (!permit.ok()) co_return std::nullopt;
  co_return Admitted{std::move(permit).value(), std::chrono::steady_clock::now() - start};
}

}  // namespace request_service::isolate_admission
