// TenantWorker: the handle of one tenant's isolate thread (a blocking-pool thread running its own
// single-threaded scheduler and a command loop that owns one WorkerCore). Callers only send
// commands; a handle is used by one caller at a time (the executor keeps it behind an RwLock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/rw_lock.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "runtime/host/js_runtime.hpp"
#include "runtime/platform_services.hpp"
#include "runtime/tenant_policy.hpp"
#include "runtime/types.hpp"

namespace runtime::worker {

template <class T>
using Reply = common::async::OneshotSender<common::Result<T, types::RuntimeError>>;

struct ExecuteRequestStreaming {
  types::HttpRequest request;
  Reply<types::StreamingHttpResponse> reply;
};
struct LoadBundle {
  std::string code;
  std::optional<std::filesystem::path> bundle_root;
  Reply<void> reply;
};
struct DriveOnce {
  Reply<void> reply;
};
struct Shutdown {};

using WorkerCommand = std::variant<ExecuteRequestStreaming, LoadBundle, DriveOnce, Shutdown>;

class TenantWorker {
 public:
  using Clock = std::chrono::steady_clock;

  static common::async::Task<common::Result<std::unique_ptr<TenantWorker>, types::RuntimeError>>
  new_with_policy(std::string tenant_id, tenant_policy::TenantPolicy policy);
  static common::async::Task<common::Result<std::unique_ptr<TenantWorker>, types::RuntimeError>>
  new_with_services_and_policy(std::string tenant_id, tenant_policy::TenantPolicy policy,
                               platform_services::PlatformServicesPtr services);
  static common::async::Task<common::Result<std::unique_ptr<TenantWorker>, types::RuntimeError>>
  from_snapshot(std::string tenant_id, host::SnapshotBlob snapshot,
                platform_services::PlatformServicesPtr services);

  // Reads the file and loads it into the isolate (bundle root: the file's parent directory).
  common::async::Task<common::Result<void, types::RuntimeError>> load_bundle(std::string path);
  // Loads code already read by the caller (the same bytes it hashed and validated).
  common::async::Task<common::Result<void, types::RuntimeError>> load_bundle_code(
      std::string path, std::string code);
  common::async::Task<common::Result<types::StreamingHttpResponse, types::RuntimeError>>
  execute_request_streaming(types::HttpRequest request);
  common::async::Task<common::Result<void, types::RuntimeError>> drive_once();

  const std::string& tenant_id() const { return tenant_id_; }
  const std::optional<std::string>& bundle_path() const { return bundle_path_; }
  Clock::time_point last_used() const { return last_used_; }
  std::uint64_t request_count() const { return request_count_.load(std::memory_order_relaxed); }

  // Sends a raw command (tests); false when the worker thread has ended.
  bool send(WorkerCommand command) { return command_sender_.send(std::move(command)); }

 private:
  struct Init;
  static common::async::Task<common::Result<std::unique_ptr<TenantWorker>, types::RuntimeError>>
  start(std::shared_ptr<Init> init);
  TenantWorker() = default;

  std::string tenant_id_;
  std::optional<std::string> bundle_path_;
  Clock::time_point last_used_{};
  common::async::UnboundedSender<WorkerCommand> command_sender_;
  std::atomic<std::uint64_t> request_count_{0};
};

// The shared worker handle: the cache keeps one count, every request using the worker another.
struct LockedWorker {
  explicit LockedWorker(std::unique_ptr<TenantWorker> w) : worker(std::move(w)) {}
  common::async::RwLock lock;
  std::unique_ptr<TenantWorker> worker;
};
using SharedWorker = std::shared_ptr<LockedWorker>;

}  // namespace runtime::worker
