#include "runtime/workers/executor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "common/async/blocking_pool.hpp"
#include "common/async/timer.hpp"
#include "common/log.hpp"
#include "runtime/isolate/module_loader.hpp"

namespace runtime::executor {

using common::Err;
using common::Result;
using common::async::Task;
using types::HttpRequest;
using types::RuntimeError;
using types::RuntimeErrorKind;
using types::StreamingHttpResponse;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::log::get("runtime::executor"); }

constexpr auto k_drive_interval = std::chrono::milliseconds(5);

// The bundle's bytes, read once per lookup: the same bytes are hashed, validated and loaded.
Result<std::string, RuntimeError> read_bundle(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(RuntimeError::io(std::error_code(errno, std::generic_category())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(RuntimeError::io(std::make_error_code(std::errc::io_error)));
  return bytes;
}

// Errors after which the worker can make no further progress: the response ends, and the worker
// leaves the cache so that the tenant's next request gets a fresh one.
bool ends_drive(const RuntimeError& e) {
  switch (e.kind()) {
    case RuntimeErrorKind::WorkerCommunication:
    case RuntimeErrorKind::Timeout:
    case RuntimeErrorKind::ResourceLimit:
      return true;
    default:
      return false;
  }
}

// Resolves when a drive step has to be abandoned without the script's help: true once the body's
// reader has gone (`body` null: not watched), false once the wall-time deadline has passed.
Task<bool> watch_step(const std::weak_ptr<types::BodyStatus>* body,
                      std::chrono::steady_clock::time_point deadline) {
  constexpr auto k_watch_interval = std::chrono::milliseconds(20);
  for (;;) {
    if (body && body->expired()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    const auto wait = std::min<std::chrono::steady_clock::duration>(k_watch_interval, deadline - now);
    co_await common::async::sleep_for(wait);
  }
}

}  // namespace

RuntimeExecutor::RuntimeExecutor(RuntimeConfig config,
                                 platform_services::PlatformServicesPtr services)
    : config_(config),
      worker_cache_(std::make_shared<Cache>()),
      resource_monitor_(std::make_shared<resources::ResourceMonitor>(config.memory_limit_mb,
                                                                     config.cpu_time_limit_ms)),
      concurrency_manager_(std::make_shared<concurrency::ConcurrencyManager>(
          concurrency::ConcurrencyConfig{5000, 1, 20, 40, 100, true})),
      policy_resolver_(std::make_shared<tenant_policy::TenantPolicyResolver>()),
      platform_services_(std::move(services)) {}

RuntimeExecutor::~RuntimeExecutor() {
  if (!shut_down_.load(std::memory_order_relaxed))
    log()->debug("RuntimeExecutor being dropped. Use shutdown() for proper cleanup.");
}

void RuntimeExecutor::shutdown() {
  if (shut_down_.exchange(true)) return;
  std::vector<SharedWorker> workers = worker_cache_->take_all();
  {
    std::lock_guard lock(streams_mutex_);
    for (auto& [stop, stream] : streams_) workers.push_back(std::move(stream.worker));
    streams_.clear();
    if (prepared_snapshot_) workers.push_back(std::move(prepared_snapshot_->worker));
    prepared_snapshot_.reset();
  }
  for (auto& w : workers)
    if (w && w->worker) w->worker->send(worker::Shutdown{});
}

Task<Result<StreamingHttpResponse, RuntimeError>> RuntimeExecutor::execute_streaming(
    std::string tenant_id, std::string bundle_path, HttpRequest request) {
  return execute_admitted(std::move(tenant_id), std::move(bundle_path), std::nullopt,
                          std::move(request));
}

Task<Result<StreamingHttpResponse, RuntimeError>> RuntimeExecutor::execute_streaming_code(
    std::string tenant_id, std::string bundle_name, std::string code, HttpRequest request) {
  return execute_admitted(std::move(tenant_id), std::move(bundle_name), std::move(code),
                          std::move(request));
}

Task<Result<StreamingHttpResponse, RuntimeError>> RuntimeExecutor::execute_admitted(
    std::string tenant_id, std::string bundle_path, std::optional<std::string> code,
    HttpRequest request) {
  const auto request_id = request_counter_.fetch_add(1, std::memory_order_relaxed);
  log()->debug("execute_request_streaming: tenant_id={} request_id={} bundle_path={} method={} url={}",
               tenant_id, request_id, bundle_path, request.method, request.url);
  auto permit = co_await concurrency_manager_->try_acquire_permit(tenant_id);
  if (!permit.ok()) co_return Err(permit.error().to_runtime_error());
  std::optional<concurrency::ConcurrencyPermit> held(std::move(permit).value());
  auto guard = resource_monitor_->start_request();
  if (!guard.ok()) co_return Err(std::move(guard).error());
  // No co_await inside ?: (g++ 12 destroys its result twice).
  std::optional<Result<Lookup, RuntimeError>> found;
  if (code)
    found.emplace(co_await lookup_code(std::move(tenant_id), std::move(bundle_path),
                                       std::move(*code)));
  else
    found.emplace(co_await lookup(std::move(tenant_id), std::move(bundle_path)));
  if (!found->ok()) {
    guard.value().release();
    held.reset();
    co_return Err(std::move(*found).error());
  }
  auto& [key, worker] = found->value();
  auto result = co_await execute_stream_with_worker(worker, std::move(request));
  if (result.ok()) {
    remember_stream(result.value(), worker, key);
  } else if (ends_drive(result.error())) {
    // The worker's thread has ended, its isolate reached the heap limit (a mark it keeps) or it
    // is still busy with a handler that outlived the limit: the next lookup creates a new one.
    worker_cache_->remove_if_same(key, worker);
  }
  guard.value().release();
  held.reset();
  co_return result;
}

Task<Result<StreamingHttpResponse, RuntimeError>> RuntimeExecutor::execute_streaming_with_snapshot(
    std::string tenant_id, std::vector<std::uint8_t> snapshot, HttpRequest request) {
  return execute_streaming_with_snapshot(
      std::move(tenant_id), std::make_shared<const std::vector<std::uint8_t>>(std::move(snapshot)),
      std::move(request));
}

Task<Result<StreamingHttpResponse, RuntimeError>> RuntimeExecutor::execute_streaming_with_snapshot(
    std::string tenant_id, worker::SnapshotBytes snapshot, HttpRequest request) {
  const auto request_id = request_counter_.fetch_add(1, std::memory_order_relaxed);
  log()->debug("execute_snapshot_streaming: tenant_id={} request_id={} method={} url={}",
               tenant_id, request_id, request.method, request.url);
  const auto start = std::chrono::steady_clock::now();
  log()->info("Starting snapshot streaming execution for tenant: {}", tenant_id);
  log()->debug("Snapshot data size: {} bytes", snapshot ? snapshot->size() : 0);
  auto permit = co_await concurrency_manager_->try_acquire_permit(tenant_id);
  if (!permit.ok()) co_return Err(permit.error().to_runtime_error());
  std::optional<concurrency::ConcurrencyPermit> held(std::move(permit).value());
  SharedWorker worker = take_prepared_snapshot(tenant_id, snapshot);
  if (!worker) {
    auto created = co_await create_snapshot_worker(tenant_id, std::move(snapshot));
    if (!created.ok()) {
      held.reset();
      co_return Err(std::move(created).error());
    }
    worker = std::move(created).value();
  }
  auto result = co_await execute_stream_with_worker(worker, std::move(request));
  log()->info("Snapshot streaming request started execution_time_ms={}",
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count());
  // Driven like a bundle response: the drive loop finds it by its stop notification.
  if (result.ok()) remember_stream(result.value(), std::move(worker), std::nullopt);
  held.reset();
  co_return result;
}

Task<Result<SharedWorker, RuntimeError>> RuntimeExecutor::create_snapshot_worker(
    std::string tenant_id, worker::SnapshotBytes snapshot) {
  auto created = co_await worker::TenantWorker::from_snapshot(
      tenant_id, std::move(snapshot), platform_services_, policy_for(tenant_id));
  if (!created.ok()) {
    log()->error("Failed to create worker from snapshot: {}", created.error().debug());
    co_return Err(std::move(created).error());
  }
  log()->info("Successfully created worker from snapshot");
  co_return std::make_shared<worker::LockedWorker>(std::move(created).value());
}

SharedWorker RuntimeExecutor::take_prepared_snapshot(const std::string& tenant_id,
                                                     const worker::SnapshotBytes& snapshot) {
  std::lock_guard lock(streams_mutex_);
  if (!prepared_snapshot_ || prepared_snapshot_->tenant_id != tenant_id ||
      prepared_snapshot_->bytes != snapshot)
    return nullptr;
  SharedWorker worker = std::move(prepared_snapshot_->worker);
  prepared_snapshot_.reset();
  return worker;
}

Task<Result<void, RuntimeError>> RuntimeExecutor::prepare_file(std::string tenant_id,
                                                               std::string bundle_path) {
  auto found = co_await lookup(std::move(tenant_id), std::move(bundle_path));
  if (!found.ok()) co_return Err(std::move(found).error());
  co_return Result<void, RuntimeError>();
}

Task<Result<void, RuntimeError>> RuntimeExecutor::prepare_code(std::string tenant_id,
                                                               std::string bundle_name,
                                                               std::string code) {
  auto found =
      co_await lookup_code(std::move(tenant_id), std::move(bundle_name), std::move(code));
  if (!found.ok()) co_return Err(std::move(found).error());
  co_return Result<void, RuntimeError>();
}

Task<Result<void, RuntimeError>> RuntimeExecutor::prepare_snapshot(std::string tenant_id,
                                                                   worker::SnapshotBytes snapshot) {
  auto created = co_await create_snapshot_worker(tenant_id, snapshot);
  if (!created.ok()) co_return Err(std::move(created).error());
  SharedWorker displaced;
  {
    std::lock_guard lock(streams_mutex_);
    if (shut_down_.load(std::memory_order_relaxed)) {
      displaced = std::move(created).value();
    } else {
      if (prepared_snapshot_) displaced = std::move(prepared_snapshot_->worker);
      prepared_snapshot_ = PreparedSnapshot{std::move(tenant_id), std::move(snapshot),
                                            std::move(created).value()};
    }
  }
  if (displaced && displaced->worker) displaced->worker->send(worker::Shutdown{});
  co_return Result<void, RuntimeError>();
}

Task<Result<StreamingHttpResponse, RuntimeError>> RuntimeExecutor::execute_stream_with_worker(
    SharedWorker worker, HttpRequest request) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto exclusive = co_await worker->lock.write();
  // The wait for the head is bounded like the drive loop: a handler that waits inside the isolate
  // (a long timer) must not hold the admission permit and the executor-wide place for ever. The
  // head that comes later is discarded on the worker thread.
  const std::uint64_t wall_limit_ms = config_.cpu_time_limit_ms + 5000;
  auto head = worker->worker->execute_request_streaming(std::move(request));
  auto limit = common::async::sleep_for(std::chrono::milliseconds(wall_limit_ms));
  auto first = co_await (std::move(head) || std::move(limit));
  if (first.index() == 1) {
    log()->warn("No response head from the worker of tenant {} within {}ms",
                worker->worker->tenant_id(), wall_limit_ms);
    co_return Err(RuntimeError::timeout(wall_limit_ms));
  }
  co_return std::move(std::get<0>(first));
}

Task<Result<void, RuntimeError>> RuntimeExecutor::drive_streaming_until(
    std::string tenant_id, std::string bundle_path, std::shared_ptr<common::async::Notify> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!stop) co_return Result<void, RuntimeError>();
  std::optional<Stream> stream = take_stream(stop.get());
  if (!stream) {
    // Not a response of this executor: the tenant's worker for the bundle, without a body to
    // watch.
    auto found = co_await lookup(std::move(tenant_id), std::move(bundle_path));
    if (!found.ok()) co_return Err(std::move(found).error());
    stream = Stream{stop, std::move(found.value().worker), std::move(found.value().key), {}, false};
  }
  const std::uint64_t wall_limit_ms = config_.cpu_time_limit_ms + 5000;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wall_limit_ms);
  const auto reader_gone = [&] { return stream->watch_body && stream->body.expired(); };
  std::optional<RuntimeError> gave_up;
  for (;;) {
    // Named first: g++ 12 mishandles temporaries built inside co_await.
    auto stopped = stop->notified();
    auto tick = common::async::sleep_for(k_drive_interval);
    auto first = co_await (std::move(stopped) || std::move(tick));
    if (first.index() == 0) break;
    if (reader_gone()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      gave_up = RuntimeError::timeout(wall_limit_ms);
      break;
    }
    // A step can wait long inside the isolate (a turn runs until nothing is pending): it is
    // abandoned when the script closes its stream, the reader leaves or the limit passes.
    auto step = drive_worker_once(stream->worker);
    auto closed_meanwhile = stop->notified();
    auto watch = watch_step(stream->watch_body ? &stream->body : nullptr, deadline);
    auto outcome =
        co_await (std::move(step) || std::move(closed_meanwhile) || std::move(watch));
    if (outcome.index() == 1) break;
    if (outcome.index() == 2) {
      if (std::get<2>(outcome)) break;  // the reader has gone
      gave_up = RuntimeError::timeout(wall_limit_ms);
      break;
    }
    auto& result = std::get<0>(outcome);
    if (!result.ok() && ends_drive(result.error())) {
      gave_up = std::move(result).error();
      break;
    }
  }
  // A worker outside the cache (from a snapshot) served this response only: it is shut down once
  // the body's outcome is settled (a worker that ends first would mark the body cut).
  const auto shut_down_snapshot_worker = [&] {
    if (!stream->key) stream->worker->worker->send(worker::Shutdown{});
  };
  if (!gave_up) {
    // Stopped by the script's close (the body is complete) or by the reader's departure.
    if (reader_gone())
      log()->debug("Response body reader gone for tenant {}; no more drive steps",
                   stream->worker->worker->tenant_id());
    else if (auto body = stream->body.lock())
      body->finish();
    shut_down_snapshot_worker();
    co_return Result<void, RuntimeError>();
  }
  // The script cannot finish its body: end it for the reader with the error (it gets what is
  // queued, then the end), and let the worker go, uncached, so its thread ends.
  log()->warn("Streaming response for tenant {} ended early: {}",
              stream->worker->worker->tenant_id(), gave_up->to_string());
  if (auto body = stream->body.lock()) body->fail(*gave_up);
  shut_down_snapshot_worker();
  if (stream->key) worker_cache_->remove_if_same(*stream->key, stream->worker);
  stream.reset();
  co_return Err(std::move(*gave_up));
}

Task<Result<void, RuntimeError>> RuntimeExecutor::drive_worker_once(const SharedWorker& worker) {
  auto exclusive = co_await worker->lock.write();
  co_return co_await worker->worker->drive_once();
}

Task<Result<SharedWorker, RuntimeError>> RuntimeExecutor::get_or_create_worker(
    std::string tenant_id, std::string bundle_path) {
  auto found = co_await lookup(std::move(tenant_id), std::move(bundle_path));
  if (!found.ok()) co_return Err(std::move(found).error());
  co_return std::move(found.value().worker);
}

Task<Result<RuntimeExecutor::Lookup, RuntimeError>> RuntimeExecutor::lookup(
    std::string tenant_id, std::string bundle_path) {
  log()->debug("Computing hash for bundle: {}", bundle_path);
  // Named locals: g++ 12 may destroy a lambda temporary inside co_await twice.
  auto read = [bundle_path] { return read_bundle(bundle_path); };
  auto bytes = co_await common::async::spawn_blocking(read);
  if (!bytes.ok()) co_return Err(std::move(bytes).error());
  co_return co_await lookup_code(std::move(tenant_id), std::move(bundle_path),
                                 std::move(bytes).value());
}

Task<Result<RuntimeExecutor::Lookup, RuntimeError>> RuntimeExecutor::lookup_code(
    std::string tenant_id, std::string bundle_path, std::string code) {
  auto key = worker_keying::WorkerKey::from_bundle_data(std::move(tenant_id), code);
  auto create = [&]() -> Task<Result<SharedWorker, RuntimeError>> {
    return create_worker(key, bundle_path, std::move(code));
  };
  auto worker = co_await worker_cache_->get_or_insert_with(key, create);
  if (!worker.ok()) co_return Err(std::move(worker).error());
  co_return Lookup{std::move(key), std::move(worker).value()};
}

Task<Result<SharedWorker, RuntimeError>> RuntimeExecutor::create_worker(
    worker_keying::WorkerKey key, std::string bundle_path, std::string code) {
  log()->info("Creating new worker with key: {}", key.display());
  if (auto text = worker::check_bundle_text(bundle_path, code); !text.ok())
    co_return Err(std::move(text).error());
  if (auto valid = module_loader::BundleValidator::validate(code); !valid.ok())
    co_return Err(std::move(valid).error());
  auto policy = policy_for(key.tenant_id);
  // No co_await inside ?: (g++ 12 destroys its result twice).
  std::unique_ptr<worker::TenantWorker> tenant_worker;
  if (platform_services_) {
    auto created = co_await worker::TenantWorker::new_with_services_and_policy(
        key.tenant_id, policy, platform_services_);
    if (!created.ok()) co_return Err(std::move(created).error());
    tenant_worker = std::move(created).value();
  } else {
    auto created = co_await worker::TenantWorker::new_with_policy(key.tenant_id, policy);
    if (!created.ok()) co_return Err(std::move(created).error());
    tenant_worker = std::move(created).value();
  }
  // The bundle's top level runs under the worker's time limit; the wait for it is bounded here
  // as well, like the wait for a head. A worker given up on ends its thread once the load stops.
  using namespace boost::asio::experimental::awaitable_operators;
  const std::uint64_t wall_limit_ms = config_.cpu_time_limit_ms + 5000;
  auto load = tenant_worker->load_bundle_code(bundle_path, std::move(code));
  auto limit = common::async::sleep_for(std::chrono::milliseconds(wall_limit_ms));
  auto loaded = co_await (std::move(load) || std::move(limit));
  if (loaded.index() == 1) {
    log()->warn("Bundle of tenant {} not loaded within {}ms", key.tenant_id, wall_limit_ms);
    co_return Err(RuntimeError::timeout(wall_limit_ms));
  }
  if (!std::get<0>(loaded).ok()) co_return Err(std::move(std::get<0>(loaded)).error());
  auto handle = std::make_shared<worker::LockedWorker>(std::move(tenant_worker));
  log()->debug("Successfully created worker with key: {}", key.display());
  co_return handle;
}

tenant_policy::TenantPolicy RuntimeExecutor::policy_for(const std::string& tenant_id) {
  auto policy = policy_resolver_->resolve_policy(tenant_id);
  // The runtime's own limits (what the request service took from the tenant's policy) bound the
  // worker too: its isolate never outlives the wait the executor gives it, nor grows past the
  // memory the runtime was given.
  const std::uint64_t wall_limit_ms = config_.cpu_time_limit_ms + 5000;
  auto& time = policy.termination;
  time.wall_time_limit_ms = std::min(time.wall_time_limit_ms, wall_limit_ms);
  if (config_.memory_limit_mb > 0 && config_.memory_limit_mb < policy.memory.limit_mb)
    policy.memory.limit_mb = static_cast<std::uint32_t>(config_.memory_limit_mb);
  return policy;
}

void RuntimeExecutor::remember_stream(const StreamingHttpResponse& response, SharedWorker worker,
                                      std::optional<worker_keying::WorkerKey> key) {
  if (!response.closed) return;
  auto body = response.body.status();
  const bool watch_body = !body.expired();  // the receiver is alive now: a status means a reader
  Stream stream{response.closed, std::move(worker), std::move(key), std::move(body), watch_body};
  std::lock_guard lock(streams_mutex_);
  streams_.insert_or_assign(response.closed.get(), std::move(stream));
}

std::optional<RuntimeExecutor::Stream> RuntimeExecutor::take_stream(
    const common::async::Notify* stop) {
  std::lock_guard lock(streams_mutex_);
  auto it = streams_.find(stop);
  if (it == streams_.end()) return std::nullopt;
  Stream stream = std::move(it->second);
  streams_.erase(it);
  return stream;
}

}  // namespace runtime::executor
