/*
 * Runs one tenant's WorkerCore on a blocking-pool thread and turns method calls into messages to
 * it. The three factories pack their inputs into an Init and hand it to start, which posts the
 * thread's job and waits for a one-shot report that the core was built. After that, command_loop
 * takes commands from an unbounded channel one at a time, while each TenantWorker method sends a
 * command with its own reply channel and awaits the answer. The core is touched only on its own
 * thread; the handle's fields are updated on the caller's side.
 */
#include "runtime/worker.hpp"

#include <fstream>
#include <iterator>
#include <cerrno>
#include <system_error>

#include "common/async/blocking_pool.hpp"
#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "runtime/worker_core.hpp"

namespace runtime::worker {

using common::Err;
using common::Result;
using common::async::Task;
using types::RuntimeError;
using worker_core::WorkerCore;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::log::get("runtime::worker"); }

// For a command that could not be queued because send returned false; the core never saw it.
RuntimeError not_responding() {
  return RuntimeError::worker_communication("Worker thread not responding");
}
// For a command that was queued but whose reply sender was dropped unanswered, so it may or may
// not have run.
RuntimeError disconnected() {
  return RuntimeError::worker_communication("Worker thread disconnected");
}

// Takes the receiver by value so that the coroutine frame owns it across the suspension. An empty
// receive means no answer can come any more and becomes an error, so callers see one Result type
// for both kinds of failure.
template <class T>
Task<Result<T, RuntimeError>> await_reply(
    common::async::OneshotReceiver<Result<T, RuntimeError>> rx) {
  auto got = co_await rx.recv();
  if (!got) co_return Err(disconnected());
  co_return std::move(*got);
}

template <class T>
void answer(Reply<T>& reply, Result<T, RuntimeError> result) {
  // A receiver that has gone discards the result (a streamed response drops its body with it).
  reply.send(std::move(result));
}

// Each command is awaited to its end before the next is received, so a DriveOnce never overlaps a
// request's start or a bundle load. The current command stays in this frame during the await,
// which keeps the pointer c and its reply valid.
Task<void> command_loop(std::unique_ptr<WorkerCore> core,
                        common::async::UnboundedReceiver<WorkerCommand> commands) {
  while (auto command = co_await commands.recv()) {
    if (auto* c = std::get_if<ExecuteRequestStreaming>(&*command)) {
      answer(c->reply, co_await core->execute_request_streaming(std::move(c->request)));
    } else if (auto* c = std::get_if<LoadBundle>(&*command)) {
      // The root goes in before the load so that it already applies while the bundle's code is
      // loaded. Without a root in the command, the core keeps the one it had.
      if (c->bundle_root) core->set_bundle_root(*c->bundle_root);
      answer(c->reply, co_await core->load_bundle(std::move(c->code)));
    } else if (auto* c = std::get_if<DriveOnce>(&*command)) {
      answer(c->reply, co_await core->drive_once());
    } else {
      // Shutdown carries no reply. Commands queued behind it are not run, since the loop ends
      // here.
      co_await core->shutdown();
      break;
    }
  }
  // Every sender gone (or Shutdown): the core is dropped here, on this thread.
}

}  // namespace

// Inputs for building the core on the worker thread. The kind decides which fields are filled:
// Policy has no services, Snapshot has no policy, and only Snapshot carries a blob, so start may
// dereference the policy just in the first two cases.
struct TenantWorker::Init {
  enum class Kind { Policy, Services, Snapshot } kind;
  std::string tenant_id;
  std::optional<tenant_policy::TenantPolicy> policy;
  platform_services::PlatformServicesPtr services;
  host::SnapshotBlob snapshot;
};

Task<Result<std::unique_ptr<TenantWorker>, RuntimeError>> TenantWorker::new_with_policy(
    std::string tenant_id, tenant_policy::TenantPolicy policy) {
  log()->debug("Creating new TenantWorker with policy for tenant: {}", tenant_id);
  auto init = std::make_shared<Init>(
      Init{Init::Kind::Policy, std::move(tenant_id), std::move(policy), nullptr, nullptr});
  return start(std::move(init));
}

Task<Result<std::unique_ptr<TenantWorker>, RuntimeError>>
TenantWorker::new_with_services_and_policy(std::string tenant_id,
                                           tenant_policy::TenantPolicy policy,
                                           platform_services::PlatformServicesPtr services) {
  log()->debug("Creating new TenantWorker with services and policy for tenant: {}", tenant_id);
  auto init = std::make_shared<Init>(Init{Init::Kind::Services, std::move(tenant_id),
                                          std::move(policy), std::move(services), nullptr});
  return start(std::move(init));
}

Task<Result<std::unique_ptr<TenantWorker>, RuntimeError>> TenantWorker::from_snapshot(
    std::string tenant_id, host::SnapshotBlob snapshot,
    platform_services::PlatformServicesPtr services) {
  // The size is read before the blob is moved into Init; a null blob is logged as 0 bytes.
  log()->info("Creating TenantWorker from snapshot for tenant: {}, snapshot size: {} bytes",
              tenant_id, snapshot ? snapshot->size() : 0);
  auto init = std::make_shared<Init>(Init{Init::Kind::Snapshot, std::move(tenant_id),
                                          std::nullopt, std::move(services), std::move(snapshot)});
  return start(std::move(init));
}

Task<Result<std::unique_ptr<TenantWorker>, RuntimeError>> TenantWorker::start(
    std::shared_ptr<Init> init) {
  auto [command_tx, command_rx] = common::async::unbounded_channel<WorkerCommand>();
  auto [report_tx, report_rx] = common::async::oneshot<Result<void, RuntimeError>>();
  // Both values are copied out now because init is moved into the job below and then belongs to
  // the worker thread.
  std::string tenant_id = init->tenant_id;
  const bool from_snapshot = init->kind == Init::Kind::Snapshot;
  // std::function needs a copyable job: the move-only ends ride in a shared box.
  struct Job {
    std::shared_ptr<Init> init;
    common::async::UnboundedReceiver<WorkerCommand> commands;
    common::async::OneshotSender<Result<void, RuntimeError>> report;
  };
  auto job = std::make_shared<Job>(Job{std::move(init), std::move(command_rx), std::move(report_tx)});
  common::async::post_blocking([job] {
    // Moves the channel ends out of the box, which the waiting coroutine also holds. Left there,
    // the report sender would survive an early exit of this job, and the wait for the report would
    // not end.
    auto taken = std::move(*job);
    // Declared before the core, and so destroyed after it, because the core is given a pointer to
    // this scheduler's context.
    common::async::SingleThreadScheduler scheduler;
    // Only a starting value, as Result must hold something; each Kind has a case below that
    // replaces it.
    Result<std::unique_ptr<WorkerCore>, RuntimeError> core = Err(RuntimeError::invalid_bundle());
    const char* what = "";
    auto& i = *taken.init;
    switch (i.kind) {
      case Init::Kind::Policy:
        what = "Failed to create WorkerCore with policy: ";
        core = WorkerCore::new_with_policy(i.tenant_id, *i.policy, &scheduler.context());
        break;
      case Init::Kind::Services:
        what = "Failed to create WorkerCore with services and policy: ";
        core = WorkerCore::new_with_services_and_policy(i.tenant_id, i.services, *i.policy,
                                                        &scheduler.context());
        break;
      case Init::Kind::Snapshot:
        what = "Failed to create WorkerCore from snapshot: ";
        core = WorkerCore::new_from_snapshot(i.tenant_id, std::move(i.snapshot), i.services,
                                             std::nullopt, &scheduler.context());
        break;
    }
    if (!core.ok()) {
      log()->error("{}{}", what, core.error().debug());
      taken.report.send(Err(std::move(core).error()));
      return;
    }
    if (i.kind == Init::Kind::Snapshot) log()->info("Successfully created WorkerCore from snapshot");
    // Reported before the loop starts, because block_on returns only when the loop ends. A command
    // sent in between waits in the channel.
    taken.report.send(Result<void, RuntimeError>());
    // Occupies this pool thread for the worker's whole life, so each live worker costs one thread.
    scheduler.block_on(command_loop(std::move(core).value(), std::move(taken.commands)));
  });
  auto report = co_await report_rx.recv();
  // An empty report means the job ended without sending one; a failed build arrives as a report
  // holding the core's own error.
  if (!report)
    co_return Err(RuntimeError::worker_creation(
        common::ErrorValue("Worker initialization channel closed")));
  if (!report->ok()) co_return Err(std::move(*report).error());
  // The constructor is private, which rules out make_unique.
  auto worker = std::unique_ptr<TenantWorker>(new TenantWorker());
  worker->tenant_id_ = std::move(tenant_id);
  // A snapshot worker has no bundle file, so this fixed word fills the path until a later load
  // replaces it.
  if (from_snapshot) worker->bundle_path_ = "snapshot";
  worker->last_used_ = Clock::now();
  worker->command_sender_ = std::move(command_tx);
  co_return worker;
}

Task<Result<void, RuntimeError>> TenantWorker::load_bundle(std::string path) {
  log()->debug("Loading bundle from: {}", path);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    co_return Err(RuntimeError::bundle_loading(
        path, common::ErrorValue(std::error_code(errno, std::generic_category()).message())));
  std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  co_return co_await load_bundle_code(std::move(path), std::move(code));
}

Task<Result<void, RuntimeError>> TenantWorker::load_bundle_code(std::string path,
                                                                std::string code) {
  std::optional<std::filesystem::path> root;
  std::filesystem::path p(path);
  // For "bundles/a/main.js" the root is "bundles/a"; for plain "main.js" it is set but empty. A
  // path ending in a slash has no file name, so no root is sent.
  if (p.has_filename()) root = p.parent_path();
  auto [tx, rx] = common::async::oneshot<Result<void, RuntimeError>>();
  if (!command_sender_.send(LoadBundle{std::move(code), std::move(root), std::move(tx)}))
    co_return Err(not_responding());
  auto result = co_await await_reply(std::move(rx));
  // A failed load returns here, leaving the recorded path and last-used time as they were.
  if (!result.ok()) co_return result;
  bundle_path_ = path;
  last_used_ = Clock::now();
  log()->info("Bundle loaded successfully from: {}", path);
  co_return result;
}

Task<Result<types::StreamingHttpResponse, RuntimeError>> TenantWorker::execute_request_streaming(
    types::HttpRequest request) {
  log()->debug("Executing streaming request for tenant: {}", tenant_id_);
  // Time and count change before the send, so requests that fail are counted too.
  last_used_ = Clock::now();
  request_count_.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = common::async::oneshot<Result<types::StreamingHttpResponse, RuntimeError>>();
  if (!command_sender_.send(ExecuteRequestStreaming{std::move(request), std::move(tx)}))
    co_return Err(not_responding());
  auto result = co_await await_reply(std::move(rx));
  if (result.ok()) log()->info("Streaming request started successfully for tenant: {}", tenant_id_);
  co_return result;
}

// Leaves the last-used time and request count alone, so driving a stream does not count as use.
Task<Result<void, RuntimeError>> TenantWorker::drive_once() {
  auto [tx, rx] = common::async::oneshot<Result<void, RuntimeError>>();
  if (!command_sender_.send(DriveOnce{std::move(tx)})) co_return Err(not_responding());
  co_return co_await await_reply(std::move(rx));
}

}  // namespace runtime::worker
