#include "request_service/request_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "common/async/bounded_channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/log.hpp"
#include "request_service/failure_log.hpp"
#include "site/error_reply.hpp"

namespace request_service::request_thread {

using common::Err;
using common::async::Task;
using site::error::ServerError;
using site::error::ServerResult;
using runtime::types::Bytes;
using runtime::types::StreamingHttpResponse;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::log::get("server_integration::service"); }

// Milliseconds as a decimal number (fractions kept, whole numbers without a point).
double ms_since(std::chrono::steady_clock::time_point since,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  return std::chrono::duration<double, std::milli>(now - since).count();
}

StreamingHttpResponse text_head(std::uint16_t status, std::string body,
                                runtime::types::HeaderList extra = {}) {
  auto [tx, rx] = common::async::bounded_channel<Bytes>(1);
  if (!body.empty()) (void)tx.try_send(Bytes(body.begin(), body.end()));
  tx.reset();
  StreamingHttpResponse head;
  head.status = status;
  head.headers.emplace_back("content-type", "text/plain");
  for (auto& h : extra) head.headers.push_back(std::move(h));
  head.body = std::move(rx);
  head.closed = std::make_shared<common::async::Notify>();
  head.closed->notify_waiters();
  if (auto status_ptr = head.body.status().lock()) status_ptr->finish();
  return head;
}

void log_failure(const std::string& what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log()->error("{} failed: {}", what, ex.what());
  } catch (...) {
    log()->error("{} failed", what);
  }
}

// Prepares isolates for the tenant on a strand of its own, detached from the request.
void start_preparing(const boost::asio::any_io_executor& executor,
                     const std::shared_ptr<const runtime_pool::RuntimePool>& pool,
                     const std::string& tenant_id,
                     const platform::platform::PlatformServices::Ptr& platform) {
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        runtime_pool::prepare_ahead(pool, tenant_id, platform),
                        [](std::exception_ptr e) { log_failure("Preparing isolates", e); });
}

// Everything of one request after the hand-off; `head_tx` carries at most one head back.
// `scheduler` is where the request's strand runs (isolates are prepared there too).
Task<void> isolate_operation(IsolateJob job,
                             common::async::OneshotSender<StreamingHttpResponse> head_tx,
                             boost::asio::any_io_executor scheduler) {
  const auto start = std::chrono::steady_clock::now();
  // The tenant's own limits come first: a request over them never waits for, nor holds, one of
  // the places every tenant shares. The permit is held until the head is known.
  std::optional<runtime::concurrency::ConcurrencyPermit> tenant_permit;
  if (auto permit = co_await job.pool->admit_tenant(job.tenant_id)) {
    if (!permit->ok()) {
      log()->warn("Request {}: refused by the tenant's admission: {}", job.request_id,
                  permit->error().message());
      head_tx.send(refused_head(permit->error()));
      co_return;
    }
    tenant_permit.emplace(std::move(*permit).value());
  }
  std::optional<ServerResult<runtime_pool::IsolatedWorker>> spawned;
  bool made_on_demand = false;
  if (auto ready = co_await job.pool->take_ready(job.tenant_id, job.platform)) {
    spawned.emplace(std::move(*ready));
  } else {
    made_on_demand = true;
    auto admitted = co_await job.pool->admit();
    if (!admitted) {
      log()->warn("Request {}: no isolate place came free in time; answering 503", job.request_id);
      head_tx.send(overloaded_head());
      co_return;
    }
    spawned.emplace(co_await job.pool->spawn_for_request(job.tenant_id, job.platform,
                                                         std::move(admitted)));
  }
  if (!spawned->ok()) {
    log()->error("Request {}: could not prepare the isolate: {}", job.request_id,
                 spawned->error().to_string());
    // The cause goes to the log, the client gets the short answer.
    failure_log::request_failed({job.request.method, job.request.url, job.request_id}, 500,
                                spawned->error().to_string());
    head_tx.send(execution_error_head(job.route, job.request_id));
    co_return;
  }
  // The tenant's next request finds an isolate ready, prepared while this one runs when a place
  // is free, else once it has ended.
  if (job.pool->ready) start_preparing(scheduler, job.pool, job.tenant_id, job.platform);
  auto& worker = spawned->value();
  const auto exec_start = std::chrono::steady_clock::now();
  const double spawn_ms = ms_since(start, exec_start);
  auto head = co_await worker.execute_streaming(std::move(job.request));
  tenant_permit.reset();
  const auto now = std::chrono::steady_clock::now();
  if (!head.ok()) {
    if (job.route == Route::Dynamic) {
      log()->info("❌ Execution failed after {}ms", ms_since(exec_start, now));
      log()->error("Request {}: {}", job.request_id, head.error().debug());
    } else {
      log()->error("❌ Function execution failed after {}ms: {}", ms_since(exec_start, now),
                   head.error().to_string());
      log()->error("❌ DETAILED ERROR: {}", head.error().debug());
      log()->error("❌ ERROR TYPE: {}", "server_integration::error::ServerError");
      log()->error("Request {}: function execution failed", job.request_id);
    }
    head_tx.send(execution_error_head(job.route, job.request_id));
    worker.shutdown();
    co_return;
  }
  if (job.route == Route::Dynamic)
    log()->info("🚀 COLD START: {}ms (spawn: {}ms, exec: {}ms)", ms_since(start, now), spawn_ms,
                ms_since(exec_start, now));
  else
    log()->info("🎯 FUNCTION EXECUTION: {}ms (spawn: {}ms, exec: {}ms)", ms_since(start, now),
                spawn_ms, ms_since(exec_start, now));
  if (made_on_demand && job.pool->ready)
    job.pool->ready->succeeded(job.pool->ready_key(job.tenant_id, job.platform,
                                                   worker.runtime->executor().config()));
  auto closed = head.value().closed;
  // A head nobody waits for any more is dropped with its body; the drive loop then sees the
  // reader gone.
  head_tx.send(std::move(head).value());
  // The worker that ran the request is driven (snapshot workers too) until the script closes its
  // stream, the reader leaves or the time limit passes; the body is ended with an error in the
  // last two cases.
  co_await worker.runtime->drive_streaming_until(worker.tenant_id, worker.bundle_path,
                                                 std::move(closed));
  worker.shutdown();
  // The place this request held may be the one an isolate prepared ahead was waiting for.
  if (job.pool->ready) start_preparing(scheduler, job.pool, job.tenant_id, job.platform);
}

}  // namespace

StreamingHttpResponse execution_error_head(Route route, const std::string& request_id) {
  // The reason is in the log, never in the answer.
  if (route == Route::Dynamic) return text_head(500, "Internal Server Error\n");
  return text_head(500, "Function execution failed (request id " + request_id + ")\n");
}

StreamingHttpResponse overloaded_head() {
  return text_head(503, "Service Unavailable\n", {{"retry-after", "1"}});
}

StreamingHttpResponse refused_head(const runtime::concurrency::ConcurrencyError& error) {
  if (error.kind() != runtime::concurrency::ConcurrencyError::Kind::RateLimitExceeded)
    return overloaded_head();
  // A token comes back within a second at any rate of one or more per second.
  auto head = text_head(429, site::error::to_json_body(site::error::ServerError::rate_limit_exceeded()),
                        {{"retry-after", "1"}});
  head.headers.front().second = "application/json";
  return head;
}

Task<ServerResult<StreamingHttpResponse>> run_in_isolate(IsolateJob job) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  if (job.executor) executor = *job.executor;
  auto [head_tx, head_rx] = common::async::oneshot<StreamingHttpResponse>();
  const std::string request_id = job.request_id;
  // The operation outlives this call: it drives the isolate while the body streams. Its own
  // strand keeps its steps in order on a multi-threaded scheduler.
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        isolate_operation(std::move(job), std::move(head_tx), executor),
                        [request_id](std::exception_ptr e) {
                          log_failure("Request " + request_id + ": isolate operation", e);
                        });
  auto head = co_await head_rx.recv();
  if (!head) co_return Err(ServerError::internal("stream head channel closed"));
  co_return std::move(*head);
}

}  // namespace request_service::request_thread
