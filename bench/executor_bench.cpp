// Request throughput of the executor path as the request service uses it: per request a fresh
// CodeRuntime, execute_streaming of a small bundle, then the body read while the drive loop runs,
// on every core; against the rate of bare V8 isolate + context creation on every core in the same
// run. Prints both rates and their ratio.
#include <benchmark/benchmark.h>
#include <v8.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "bench/quiet_main.hpp"
#include "common/log.hpp"
#include "runtime/workers/code_runtime.hpp"
#include "runtime/isolate/v8_platform.hpp"

namespace {

using common::async::Task;

constexpr const char* k_body = "<h1>hello</h1>";

// The small bundle, written once to a temporary file (removed at exit).
const std::string& bundle_path() {
  static const std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("executor_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "server.js";
    std::ofstream(file) << "function handleRequest(req) {\n"
                           "  return new Response('"
                        << k_body
                        << "', {status: 200, headers: {'content-type': 'text/html'}});\n"
                           "}\n";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("executor_bench_" + std::to_string(::getpid())),
          ec);
    });
    return file.string();
  }();
  return path;
}

int threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// One request as the request service runs it; true when the whole body arrived.
Task<bool> one_request(runtime::CodeRuntime& rt, const std::string& path) {
  using namespace boost::asio::experimental::awaitable_operators;
  runtime::types::HttpRequest request{"GET", "http://127.0.0.1:3000/", {}, {}, {}};
  auto resp = co_await rt.execute_streaming("bench", path, std::move(request));
  if (!resp.ok()) co_return false;
  auto closed = resp.value().closed;
  auto read = [&]() -> Task<std::string> {
    std::string body;
    while (auto chunk = co_await resp.value().body.recv()) body.append(chunk->begin(), chunk->end());
    co_return body;
  };
  auto drive = [&]() -> Task<bool> {
    co_await rt.drive_streaming_until("bench", path, closed);
    co_return true;
  };
  auto [body, driven] = co_await (read() && drive());
  co_return driven && body == k_body && resp.value().body.error() == nullptr;
}

// items_per_second: requests per second over all threads.
void BM_ExecuteStreamingFreshRuntime(benchmark::State& state) {
  const std::string& path = bundle_path();
  common::async::SingleThreadScheduler io;  // this thread is the request's thread
  for (auto _ : state) {
    auto rt = runtime::CodeRuntime::create(runtime::RuntimeConfig{});
    if (!rt.ok()) {
      state.SkipWithError(rt.error().to_string().c_str());
      break;
    }
    if (!io.block_on(one_request(*rt.value(), path))) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteStreamingFreshRuntime)
    ->Threads(threads())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// items_per_second: isolates (each with one context) created and disposed per second.
void BM_BareIsolateAndContext(benchmark::State& state) { bench::bare_isolate_and_context(state); }
BENCHMARK(BM_BareIsolateAndContext)
    ->Threads(threads())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The summary line: both rates and their ratio.
void summarise(const bench::MedianReporter& reporter, std::ostream& out) {
  auto req = reporter.find("BM_ExecuteStreamingFreshRuntime");
  auto bare = reporter.find("BM_BareIsolateAndContext");
  if (!req || !bare || req->items_per_second <= 0) return;
  char line[240];
  std::snprintf(line, sizeof line,
                "%d threads: %.0f requests/s through CodeRuntime, %.0f bare isolate+context/s; "
                "bare/request ratio %.2fx\n",
                threads(), req->items_per_second, bare->items_per_second,
                bare->items_per_second / req->items_per_second);
  out << line;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_quietly(argc, argv, [] { (void)bundle_path(); }, summarise);
}
