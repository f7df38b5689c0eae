/*
 * Turns calls on a worker handle into commands for the isolate thread and waits for the answers. A
 * call makes a one-shot channel, moves its sending end into the command and passes the receiving
 * end to command(), which queues the command and suspends until the reply comes. The bundle path,
 * last-use time and request count are updated here on the caller's side, not by the isolate
 * thread.
 */
#include "runtime/workers/worker.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/log.hpp"
#include "runtime/isolate/bundle_facts.hpp"
#include "runtime/ops/web_apis/url_percent.hpp"

namespace runtime::worker {

using common::Err;
using common::Result;
using common::async::Task;
using types::RuntimeError;

namespace {

RuntimeError not_responding() {
  return RuntimeError::worker_communication("Worker thread not responding");
}
RuntimeError disconnected() {
  return RuntimeError::worker_communication("Worker thread disconnected");
}

// A path for messages: invalid UTF-8 shown as U+FFFD.
std::string lossy(std::string_view path) {
  std::string repaired;
  if (ops::web_apis::url_percent::repair_utf8(path, repaired)) return repaired;
  return std::string(path);
}

}  // namespace

// Lets code outside this source file report the same error as a reply that was dropped unanswered.
RuntimeError detail::worker_gone() { return disconnected(); }

std::shared_ptr<spdlog::logger> TenantWorker::logger() {
  return common::log::get("runtime::worker");
}

Result<void, RuntimeError> check_bundle_text(std::string_view path, std::string_view code) {
  if (!bundle_facts::of(code)->valid_utf8)
    return Err(RuntimeError::bundle_loading(lossy(path),
                                            common::ErrorValue("stream did not contain valid UTF-8")));
  return {};
}

// Both parameters are taken by value so that they live in the coroutine frame while it is
// suspended.
template <class T>
Task<Result<T, RuntimeError>> TenantWorker::command(
    WorkerCommand command, common::async::OneshotReceiver<Result<T, RuntimeError>> reply) {
  // A refused send means the command was never queued, so none of it has run.
  if (!command_sender_.send(std::move(command))) co_return Err(not_responding());
  auto got = co_await reply.recv();
  // Here the command was queued but its reply sender went away unused; unlike after a refused
  // send, part of the work may have been done.
  if (!got) co_return Err(disconnected());
  co_return std::move(*got);
}

Task<Result<void, RuntimeError>> TenantWorker::load_bundle(std::string path) {
  logger()->debug("Loading bundle from: {}", path);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    co_return Err(RuntimeError::bundle_loading(
        lossy(path), common::ErrorValue(std::error_code(errno, std::generic_category()).message())));
  std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    co_return Err(RuntimeError::bundle_loading(
        lossy(path), common::ErrorValue(std::make_error_code(std::errc::io_error).message())));
  co_return co_await load_bundle_code(std::move(path), std::move(code));
}

Task<Result<void, RuntimeError>> TenantWorker::load_bundle_code(std::string path,
                                                                std::string code) {
  // Checked before anything is sent, so bad text leaves the isolate and the recorded bundle path
  // as they were.
  if (auto text = check_bundle_text(path, code); !text.ok()) co_return text;
  // "server.js" has the empty path as its root; "/" has none.
  std::optional<std::filesystem::path> root;
  // "app/dist/server.js" gives the root "app/dist"; a path ending in a slash has no file name and
  // so sends no root.
  std::filesystem::path p(path);
  if (p.has_filename()) root = p.parent_path();
  auto [tx, rx] = common::async::oneshot<Result<void, RuntimeError>>();
  // Named first: g++ 12 mishandles braced temporaries inside co_await.
  WorkerCommand load = LoadBundle{std::move(code), std::move(root), std::move(tx)};
  auto result = co_await command<void>(std::move(load), std::move(rx));
  if (!result.ok()) co_return result;
  // Reached only on success, so a failed load keeps the former path and last-use time. If the path
  // holds invalid UTF-8, the stored text differs from the real file name and suits messages, not
  // reopening the file.
  bundle_path_ = lossy(path);
  last_used_ = Clock::now();
  logger()->info("Bundle loaded successfully from: {}", bundle_path_.value());
  co_return result;
}

Task<Result<types::HttpResponse, RuntimeError>> TenantWorker::execute_request(
    types::HttpRequest request) {
  logger()->debug("Executing request for tenant: {}", tenant_id_);
  last_used_ = Clock::now();
  // Raised before the send, so a request that never reaches the thread counts too. Relaxed order
  // is enough because no other data is published through this counter.
  request_count_.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = common::async::oneshot<Result<types::HttpResponse, RuntimeError>>();
  WorkerCommand execute = ExecuteRequest{std::move(request), std::move(tx)};
  co_return co_await command<types::HttpResponse>(std::move(execute), std::move(rx));
}

Task<Result<types::StreamingHttpResponse, RuntimeError>> TenantWorker::execute_request_streaming(
    types::HttpRequest request) {
  logger()->debug("Executing streaming request for tenant: {}", tenant_id_);
  last_used_ = Clock::now();
  request_count_.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = common::async::oneshot<Result<types::StreamingHttpResponse, RuntimeError>>();
  WorkerCommand execute = ExecuteRequestStreaming{std::move(request), std::move(tx)};
  // Success means that the response head has arrived, not that the body is complete; the caller
  // goes on with drive_once() to fill it.
  auto result = co_await command<types::StreamingHttpResponse>(std::move(execute), std::move(rx));
  if (result.ok())
    logger()->info("Streaming request started successfully for tenant: {}", tenant_id_);
  co_return result;
}

// Leaves last_used_ and request_count_ alone: turns driven for a streaming body are not new
// requests, and last_used_ keeps the time the request started.
Task<Result<void, RuntimeError>> TenantWorker::drive_once() {
  auto [tx, rx] = common::async::oneshot<Result<void, RuntimeError>>();
  WorkerCommand drive = DriveOnce{std::move(tx)};
  co_return co_await command<void>(std::move(drive), std::move(rx));
}

}  // namespace runtime::worker
