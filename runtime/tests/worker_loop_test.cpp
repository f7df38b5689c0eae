// The tenant worker's thread and command loop over a scripted isolate owner (no V8): queued
// commands after the handle is dropped, the closed-channel errors, creation failures, and the
// failure mark on bodies the worker can no longer finish.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async/bounded_channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/scheduler.hpp"
#include "common/log.hpp"
#include "runtime/workers/worker.hpp"

namespace {

using common::Err;
using common::Result;
using common::async::Task;
using runtime::types::HttpRequest;
using runtime::types::HttpResponse;
using runtime::types::RuntimeError;
using runtime::types::StreamingHttpResponse;
using runtime::worker::TenantWorker;

// What the scripted core did, seen from the test thread.
struct Probe {
  std::mutex mutex;
  std::vector<std::string> calls;  // guarded by mutex
  std::promise<void> destroyed;
  std::shared_ptr<common::async::Notify> gate = std::make_shared<common::async::Notify>();
  bool hold_load = false;      // load_bundle waits for `gate`
  bool throw_on_drive = false;  // drive_once throws: the worker thread ends mid-command
  // The core's drop waits for this: the test's last wake-up of the worker thread (a send, the
  // handle's drop) happens before that thread destroys its scheduler.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// An isolate owner that records its calls. Streamed bodies keep their sending end in the core,
// as a real isolate does, so they end when the core goes.
class FakeCore {
 public:
  explicit FakeCore(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~FakeCore() {
    probe_->released.wait();
    bodies_.clear();
    probe_->record("dropped");
    probe_->destroyed.set_value();
  }

  void set_bundle_root(const std::filesystem::path& root) { probe_->record("root:" + root.string()); }
  Task<Result<void, RuntimeError>> load_bundle(std::string code) {
    probe_->record("load:" + code);
    if (probe_->hold_load) co_await probe_->gate->notified();
    if (code.find("handleRequest") == std::string::npos) co_return Err(RuntimeError::invalid_bundle());
    co_return Result<void, RuntimeError>();
  }
  Task<Result<HttpResponse, RuntimeError>> execute_request(HttpRequest request) {
    probe_->record("execute:" + request.url);
    HttpResponse out;
    out.status = 201;
    out.body = runtime::types::Bytes{'o', 'k'};
    co_return out;
  }
  Task<Result<StreamingHttpResponse, RuntimeError>> execute_request_streaming(HttpRequest request) {
    probe_->record("stream:" + request.url);
    auto [tx, rx] = common::async::bounded_channel<runtime::types::Bytes>(16);
    tx.try_send(runtime::types::Bytes{'h', 'i'});
    bodies_.push_back(std::move(tx));
    StreamingHttpResponse out;
    out.body = std::move(rx);
    out.closed = std::make_shared<common::async::Notify>();
    co_return out;
  }
  Task<Result<void, RuntimeError>> drive_once() {
    probe_->record("drive");
    if (probe_->throw_on_drive) throw std::runtime_error("worker thread killed");
    co_return Result<void, RuntimeError>();
  }
  Task<void> shutdown() {
    probe_->record("shutdown");
    co_return;
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::vector<common::async::BoundedSender<runtime::types::Bytes>> bodies_;
};

// Every test ends with its worker threads back in the pool: what they did last (a reply's wake-up,
// a log line) happens before the scheduler and the log capture of the test go away.
class TenantWorkerLoop : public ::testing::Test {
 protected:
  ~TenantWorkerLoop() override {
    worker.reset();
    let_end();
    wait_for_idle_pool();
  }

  // Called once the test will not wake the worker thread again.
  void let_end() {
    if (let_ended_) return;
    let_ended_ = true;
    probe->release.set_value();
  }

  static void wait_for_idle_pool() {
    auto& pool = common::async::blocking_pool();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool.idle_count() != pool.thread_count() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(pool.idle_count(), pool.thread_count()) << "a worker thread never ended";
  }

  template <class T>
  T run(Task<T> task) {
    return io.block_on(std::move(task));
  }

  void start() {
    auto make = [p = probe](boost::asio::io_context&) -> Result<std::unique_ptr<FakeCore>, RuntimeError> {
      return std::make_unique<FakeCore>(p);
    };
    auto created = run(TenantWorker::spawn<FakeCore>("t1", std::nullopt, make, "Failed: "));
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    worker = std::move(created).value();
  }

  void wait_for_end() {
    destroyed.wait();
    while (!worker->thread_ended()) std::this_thread::yield();
  }

  common::async::SingleThreadScheduler io;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_future<void> destroyed = probe->destroyed.get_future().share();
  std::unique_ptr<TenantWorker> worker;

 private:
  bool let_ended_ = false;
};

HttpRequest request(std::string url) { return HttpRequest{"GET", std::move(url), {}, {}, {}}; }

TEST_F(TenantWorkerLoop, RunsCommandsInOrderAndQueuedOnesAfterTheHandleIsDropped) {
  probe->hold_load = true;
  start();

  // A load held on the worker thread, a drive queued behind it, then the handle goes.
  auto [load_tx, load_rx] = common::async::oneshot<Result<void, RuntimeError>>();
  auto [drive_tx, drive_rx] = common::async::oneshot<Result<void, RuntimeError>>();
  ASSERT_TRUE(worker->send(runtime::worker::LoadBundle{"handleRequest", "/srv/app", std::move(load_tx)}));
  ASSERT_TRUE(worker->send(runtime::worker::DriveOnce{std::move(drive_tx)}));
  worker.reset();
  probe->gate->notify_one();
  let_end();

  destroyed.wait();
  EXPECT_EQ(probe->seen(), (std::vector<std::string>{"root:/srv/app", "load:handleRequest", "drive",
                                                     "dropped"}));
  auto drive = drive_rx.try_recv();
  ASSERT_TRUE(drive.has_value());
  EXPECT_TRUE(drive->ok());
  EXPECT_TRUE(load_rx.try_recv().has_value());
}

TEST_F(TenantWorkerLoop, HandleOperationsReachTheCoreAndAnEndedThreadIsNotResponding) {
  start();

  auto ran = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto bad = co_await worker->load_bundle_code("server.js", "function nothing() {}");
    out.push_back(bad.ok() ? "loaded" : bad.error().to_string());
    auto good = co_await worker->load_bundle_code("server.js", "function handleRequest() {}");
    out.push_back(good.ok() ? "loaded" : good.error().to_string());
    auto whole = co_await worker->execute_request(request("/whole"));
    out.push_back(whole.ok() ? std::to_string(whole.value().status) : whole.error().to_string());
    auto drive = co_await worker->drive_once();
    out.push_back(drive.ok() ? "driven" : drive.error().to_string());
    co_return out;
  }());
  EXPECT_EQ(ran, (std::vector<std::string>{"Invalid bundle format: missing handleRequest export",
                                           "loaded", "201", "driven"}));
  EXPECT_EQ(worker->bundle_path(), "server.js");
  // A bare file name loads with the empty path as its root.
  EXPECT_EQ(probe->seen().front(), "root:");

  ASSERT_TRUE(worker->send(runtime::worker::Shutdown{}));
  let_end();
  wait_for_end();
  EXPECT_EQ(probe->seen().back(), "dropped");
  EXPECT_EQ(probe->seen()[probe->seen().size() - 2], "shutdown");

  const std::string gone = "Worker communication error: Worker thread not responding";
  auto texts = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto load = co_await worker->load_bundle_code("server.js", "handleRequest");
    out.push_back(load.ok() ? "ok" : load.error().to_string());
    auto whole = co_await worker->execute_request(request("/x"));
    out.push_back(whole.ok() ? "ok" : whole.error().to_string());
    auto streamed = co_await worker->execute_request_streaming(request("/x"));
    out.push_back(streamed.ok() ? "ok" : streamed.error().to_string());
    auto drive = co_await worker->drive_once();
    out.push_back(drive.ok() ? "ok" : drive.error().to_string());
    co_return out;
  }());
  EXPECT_EQ(texts, std::vector<std::string>(4, gone));
}

TEST_F(TenantWorkerLoop, ThreadEndingMidCommandIsDisconnectedAndCutsItsOpenBodies) {
  probe->throw_on_drive = true;
  start();

  auto streamed = run(worker->execute_request_streaming(request("/s")));
  ASSERT_TRUE(streamed.ok());
  auto response = std::move(streamed).value();
  EXPECT_EQ(response.body.error(), nullptr);

  auto drive = run(worker->drive_once());
  ASSERT_FALSE(drive.ok());
  EXPECT_EQ(drive.error().to_string(), "Worker communication error: Worker thread disconnected");
  let_end();

  // The queued chunk is still delivered; then the body ends, marked as cut short.
  auto body = run([&]() -> Task<std::string> {
    std::string got;
    while (auto chunk = co_await response.body.recv()) got.append(chunk->begin(), chunk->end());
    co_return got;
  }());
  EXPECT_EQ(body, "hi");
  ASSERT_NE(response.body.error(), nullptr);
  EXPECT_EQ(response.body.error()->to_string(),
            "Worker communication error: Worker thread disconnected");

  wait_for_end();
  auto after = run(worker->drive_once());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "Worker communication error: Worker thread not responding");
}

TEST_F(TenantWorkerLoop, FinishedBodyIsNotMarkedWhenTheWorkerEnds) {
  start();
  auto streamed = run(worker->execute_request_streaming(request("/s")));
  ASSERT_TRUE(streamed.ok());
  auto response = std::move(streamed).value();
  response.body.status().lock()->finish();  // what the drive loop does when the script closes
  worker.reset();
  let_end();
  destroyed.wait();
  EXPECT_EQ(response.body.try_recv().value(), (runtime::types::Bytes{'h', 'i'}));
  EXPECT_FALSE(response.body.try_recv().has_value());
  EXPECT_EQ(response.body.error(), nullptr);
}

TEST_F(TenantWorkerLoop, RequesterThatGaveUpDoesNotDisturbTheWorker) {
  start();
  {
    auto [tx, rx] = common::async::oneshot<Result<StreamingHttpResponse, RuntimeError>>();
    ASSERT_TRUE(worker->send(runtime::worker::ExecuteRequestStreaming{request("/gone"), std::move(tx)}));
  }  // the receiver is dropped: the response, body and all, is discarded on the worker thread
  auto next = run(worker->execute_request_streaming(request("/next")));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().body.try_recv().value(), (runtime::types::Bytes{'h', 'i'}));
}

TEST_F(TenantWorkerLoop, CreationFailures) {
  using Make = std::function<Result<std::unique_ptr<FakeCore>, RuntimeError>(boost::asio::io_context&)>;
  struct Case {
    const char* name;
    Make make;
    std::string error;
    std::string log;  // expected in the ERROR line; empty: none
  };
  const std::vector<Case> cases = {
      {"the core refuses", [](boost::asio::io_context&) -> Result<std::unique_ptr<FakeCore>, RuntimeError> {
         return Err(RuntimeError::configuration("no isolate"));
       },
       "Configuration error: no isolate",
       "Failed to create WorkerCore with policy: ConfigurationError { message: \"no isolate\" }"},
      {"the thread dies before reporting",
       [](boost::asio::io_context&) -> Result<std::unique_ptr<FakeCore>, RuntimeError> {
         throw std::runtime_error("panic");
       },
       "Worker creation failed: Worker initialization channel closed", ""},
  };
  for (const auto& c : cases) {
    common::log::CaptureGuard capture;
    auto created = run(TenantWorker::spawn<FakeCore>(
        "t1", std::nullopt, c.make, "Failed to create WorkerCore with policy: "));
    ASSERT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error().to_string(), c.error) << c.name;
    wait_for_idle_pool();  // the pool's own line about a dead job goes to this capture
    if (!c.log.empty()) {
      EXPECT_TRUE(capture.sink().contains(c.log)) << c.name;
    }
  }
}

// The driving side ends a body whose sending end is still alive (a worker stuck in a step): the
// reader, parked on another thread, gets what was queued, then the end with the error; a second
// outcome changes nothing.
TEST(BodyStatus, FailEndsABodyWhoseSenderIsStillAlive) {
  auto [tx, rx] = common::async::bounded_channel<runtime::types::Bytes>(16);
  runtime::types::BodyReceiver body(std::move(rx));
  tx.try_send(runtime::types::Bytes{'a'});
  std::promise<void> parked;
  std::thread driver([&, status = body.status()] {
    parked.get_future().wait();
    auto s = status.lock();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->fail(RuntimeError::timeout(5000)));
    EXPECT_FALSE(s->finish());
    EXPECT_FALSE(s->fail(RuntimeError::invalid_bundle()));
  });
  common::async::SingleThreadScheduler io;
  auto seen = io.block_on([&]() -> Task<std::string> {
    std::string got;
    auto first = co_await body.recv();
    if (first) got.assign(first->begin(), first->end());
    parked.set_value();
    auto end = co_await body.recv();  // ends once the other thread has failed the body
    got += end ? "more" : "|end";
    co_return got;
  }());
  driver.join();
  EXPECT_EQ(seen, "a|end");
  ASSERT_NE(body.error(), nullptr);
  EXPECT_EQ(body.error()->to_string(), "Worker timeout after 5000ms");
  EXPECT_FALSE(tx.try_send(runtime::types::Bytes{'b'}) == common::async::SendStatus::Sent);
}

}  // namespace
