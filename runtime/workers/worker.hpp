// TenantWorker: the handle of one tenant's isolate thread, a blocking-pool thread that runs its
// own single-threaded scheduler and the command loop owning the isolate owner (worker_loop.hpp).
// The isolate is created, used and dropped on that thread only; callers only send commands. A
// handle is used by one caller at a time (the executor keeps it behind an RwLock).
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/async/blocking_pool.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/rw_lock.hpp"
#include "common/async/scheduler.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/isolate/platform_services.hpp"
#include "runtime/isolate/types.hpp"
#include "runtime/workers/tenant_policy.hpp"
#include "runtime/workers/worker_loop.hpp"

namespace runtime::worker {

// Startup-snapshot bytes, shared (the same type as host::SnapshotBlob).
using SnapshotBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bundle text's check before it is loaded: BundleLoading { path, "stream did not contain
// valid UTF-8" } when `code` is not UTF-8 (the path shown with U+FFFD for invalid bytes).
common::Result<void, types::RuntimeError> check_bundle_text(std::string_view path,
                                                            std::string_view code);

class TenantWorker {
 public:
  using Clock = std::chrono::steady_clock;
  using Created = common::Result<std::unique_ptr<TenantWorker>, types::RuntimeError>;

  // Workers over a real isolate (WorkerCore), each started on a thread of its own.
  static common::async::Task<Created> new_with_policy(std::string tenant_id,
                                                      tenant_policy::TenantPolicy policy);
  static common::async::Task<Created> new_with_services_and_policy(
      std::string tenant_id, tenant_policy::TenantPolicy policy,
      platform_services::PlatformServicesPtr services);
  // A snapshot worker runs under the policy's guards exactly as a bundle worker does.
  static common::async::Task<Created> from_snapshot(std::string tenant_id, SnapshotBytes snapshot,
                                                    platform_services::PlatformServicesPtr services,
                                                    tenant_policy::TenantPolicy policy);

  // Starts the worker thread, where `make_core(boost::asio::io_context&)` builds the isolate
  // owner (Result<std::unique_ptr<Core>, RuntimeError>) and the command loop then owns it.
  // Returns once the thread has reported: the handle, make_core's error (logged at ERROR after
  // `failure_line`), or WorkerCreation "Worker initialization channel closed" when the thread
  // ended without a report. `success_line`, when not empty, is logged at INFO on success.
  template <class Core, class MakeCore>
  static common::async::Task<Created> spawn(std::string tenant_id,
                                            std::optional<std::string> bundle_path,
                                            MakeCore make_core, std::string failure_line,
                                            std::string success_line = {});

  // Reads the file and loads it into the isolate (bundle root: the file's parent directory).
  common::async::Task<common::Result<void, types::RuntimeError>> load_bundle(std::string path);
  // Loads code the caller has already read from `path` (the same bytes it hashed and validated).
  common::async::Task<common::Result<void, types::RuntimeError>> load_bundle_code(
      std::string path, std::string code);
  // Runs one request to completion and returns the whole response.
  common::async::Task<common::Result<types::HttpResponse, types::RuntimeError>> execute_request(
      types::HttpRequest request);
  // Returns the head as soon as it is known; the body fills while the caller drives the worker.
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_request_streaming(types::HttpRequest request);
  // One turn of the isolate's event loop, after its time and memory checks.
  common::async::Task<common::Result<void, types::RuntimeError>> drive_once();

  const std::string& tenant_id() const { return tenant_id_; }
  const std::optional<std::string>& bundle_path() const { return bundle_path_; }
  Clock::time_point last_used() const { return last_used_; }
  std::uint64_t request_count() const { return request_count_.load(std::memory_order_relaxed); }

  // True once the worker thread has let go of its command channel (its loop has ended).
  bool thread_ended() const { return command_sender_.is_closed(); }
  // Sends a raw command (tests); false when the worker thread has ended.
  bool send(WorkerCommand command) { return command_sender_.send(std::move(command)); }

 private:
  TenantWorker() = default;
  template <class T>
  common::async::Task<common::Result<T, types::RuntimeError>> command(
      WorkerCommand command, common::async::OneshotReceiver<common::Result<T, types::RuntimeError>>
                                 reply);
  static std::shared_ptr<spdlog::logger> logger();

  std::string tenant_id_;
  std::optional<std::string> bundle_path_;
  Clock::time_point last_used_{};
  CommandSender command_sender_;
  std::atomic<std::uint64_t> request_count_{0};
};

// The shared worker handle: the cache keeps one count, every request using the worker another.
struct LockedWorker {
  explicit LockedWorker(std::unique_ptr<TenantWorker> w) : worker(std::move(w)) {}
  common::async::RwLock lock;
  std::unique_ptr<TenantWorker> worker;
};
using SharedWorker = std::shared_ptr<LockedWorker>;

template <class Core, class MakeCore>
common::async::Task<TenantWorker::Created> TenantWorker::spawn(
    std::string tenant_id, std::optional<std::string> bundle_path, MakeCore make_core,
    std::string failure_line, std::string success_line) {
  using Report = common::Result<void, types::RuntimeError>;
  auto [command_tx, command_rx] = common::async::unbounded_channel<WorkerCommand>();
  auto [report_tx, report_rx] = common::async::oneshot<Report>();
  // std::function needs a copyable job: the move-only parts ride in a shared box.
  struct Job {
    MakeCore make_core;
    CommandReceiver commands;
    common::async::OneshotSender<Report> report;
    std::string failure_line;
    std::string success_line;
  };
  auto job = std::make_shared<Job>(Job{std::move(make_core), std::move(command_rx),
                                       std::move(report_tx), std::move(failure_line),
                                       std::move(success_line)});
  common::async::post_blocking([job] {
    Job taken = std::move(*job);
    std::optional<common::async::SingleThreadScheduler> scheduler;
    try {
      scheduler.emplace();
    } catch (const std::exception& e) {
      // The report is dropped unsent: the creator sees the closed channel.
      logger()->error("Failed to create worker runtime: {}", e.what());
      return;
    }
    auto core = taken.make_core(scheduler->context());
    if (!core.ok()) {
      logger()->error("{}{}", taken.failure_line, core.error().debug());
      taken.report.send(common::Err(std::move(core).error()));
      return;
    }
    if (!taken.success_line.empty()) logger()->info("{}", taken.success_line);
    taken.report.send(Report());  // a creator that has gone changes nothing
    scheduler->block_on(run_command_loop<Core>(std::move(core).value(), std::move(taken.commands)));
    // Dropping the scheduler cancels whatever the core left spawned on it.
  });
  auto report = co_await report_rx.recv();
  if (!report)
    co_return common::Err(types::RuntimeError::worker_creation(
        common::ErrorValue("Worker initialization channel closed")));
  if (!report->ok()) co_return common::Err(std::move(*report).error());
  auto worker = std::unique_ptr<TenantWorker>(new TenantWorker());
  worker->tenant_id_ = std::move(tenant_id);
  worker->bundle_path_ = std::move(bundle_path);
  worker->last_used_ = Clock::now();
  worker->command_sender_ = std::move(command_tx);
  co_return worker;
}

}  // namespace runtime::worker
