// Dynamic-route requests through the request service's isolate path: per request admission, a
// fresh runtime and isolate (no worker reuse), execution, the head handed back and the body read
// while the isolate is driven, with as many requests in flight as cores; against bare V8 isolate
// + context creation on every core in the same run. Prints both rates, their ratio and the
// request latency's p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/quiet_main.hpp"
#include "common/async/scheduler.hpp"
#include "request_service/isolate_admission.hpp"
#include "request_service/request_thread.hpp"
#include "request_service/runtime_pool.hpp"

namespace {

using common::async::Task;
using request_service::request_thread::IsolateJob;

constexpr const char* k_body = "<h1>hello</h1>";

std::filesystem::path bench_dir() {
  return std::filesystem::temp_directory_path() /
         ("isolate_pool_bench_" + std::to_string(::getpid()));
}

// The small bundle, written once to a temporary file (removed at exit).
const std::string& bundle_path() {
  static const std::string path = [] {
    std::filesystem::create_directories(bench_dir());
    auto file = bench_dir() / "server.js";
    std::ofstream(file) << "function handleRequest(req) {\n"
                           "  return new Response('"
                        << k_body
                        << "', {status: 200, headers: {'content-type': 'text/html'}});\n"
                           "}\n";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_dir(), ec);
    });
    return file.string();
  }();
  return path;
}

int threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The server side: its scheduler and the service's pool with its admission bound.
struct Server {
  common::async::MultiThreadScheduler scheduler{static_cast<std::size_t>(threads())};
  std::shared_ptr<request_service::runtime_pool::RuntimePool> pool = [] {
    auto p = std::make_shared<request_service::runtime_pool::RuntimePool>();
    p->bundle_path = bundle_path();
    p->bundle_key = "server.js";
    p->admission = std::make_shared<request_service::isolate_admission::IsolateAdmission>(
        request_service::isolate_admission::IsolateAdmission::default_config(
            p->base_config.memory_limit_mb));
    return p;
  }();
};

Server& server() {
  static Server s;
  return s;
}

std::mutex latencies_mutex;
std::vector<double> latencies_ms;

// One dynamic request; true when the whole body arrived.
Task<bool> one_request() {
  IsolateJob job;
  job.request_id = "bench";
  job.tenant_id = "bench";
  job.request = runtime::types::HttpRequest{"GET", "http://127.0.0.1:3000/", {}, {}, {}};
  job.pool = server().pool;
  auto head = co_await request_service::request_thread::run_in_isolate(std::move(job));
  if (!head.ok() || head.value().status != 200) co_return false;
  std::string body;
  while (auto chunk = co_await head.value().body.recv()) body.append(chunk->begin(), chunk->end());
  co_return body == k_body && head.value().body.error() == nullptr;
}

// items_per_second: requests per second over all threads (one request in flight per thread).
void BM_DynamicRouteFreshIsolate(benchmark::State& state) {
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!common::async::block_on(server().scheduler.executor(), one_request())) {
      state.SkipWithError("request failed");
      break;
    }
    mine.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  std::lock_guard lock(latencies_mutex);
  latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
}
BENCHMARK(BM_DynamicRouteFreshIsolate)
    ->Threads(threads())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// items_per_second: isolates (each with one context) created and disposed per second.
void BM_BareIsolateAndContext(benchmark::State& state) { bench::bare_isolate_and_context(state); }
BENCHMARK(BM_BareIsolateAndContext)
    ->Threads(threads())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void summarise(const bench::MedianReporter& reporter, std::ostream& out) {
  auto req = reporter.find("BM_DynamicRouteFreshIsolate");
  auto bare = reporter.find("BM_BareIsolateAndContext");
  if (!req || !bare || req->items_per_second <= 0) return;
  std::lock_guard lock(latencies_mutex);
  char line[320];
  std::snprintf(line, sizeof line,
                "%d threads: %.0f dynamic requests/s (fresh isolate each; p50 %.2f ms, p99 %.2f ms "
                "over %zu requests), %.0f bare isolate+context/s; bare/request ratio %.2fx\n",
                threads(), req->items_per_second, percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.99), latencies_ms.size(), bare->items_per_second,
                bare->items_per_second / req->items_per_second);
  out << line;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_quietly(argc, argv, [] { (void)bundle_path(); }, summarise);
}
