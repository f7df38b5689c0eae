// Request throughput of the executor path as the request service uses it: per request a fresh
// CodeRuntime, execute_streaming of a small bundle, then the body read while the drive loop runs,
// on every core; against the rate of bare V8 isolate + context creation on every core in the same
// run. Prints both rates and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <v8.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/async/scheduler.hpp"
#include "common/async/timer.hpp"
#include "bench/quiet_main.hpp"
#include "common/log.hpp"
#include "runtime/code_runtime.hpp"
#include "runtime/v8_platform.hpp"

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
void BM_BareIsolateAndContext(benchmark::State& state) {
  runtime::v8_platform::ensure_initialized();
  std::unique_ptr<v8::ArrayBuffer::Allocator> alloc(
      v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  for (auto _ : state) {
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = alloc.get();
    v8::Isolate* isolate = v8::Isolate::New(params);
    {
      v8::Isolate::Scope is(isolate);
      v8::HandleScope hs(isolate);
      benchmark::DoNotOptimize(v8::Context::New(isolate));
    }
    isolate->Dispose();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareIsolateAndContext)
    ->Threads(threads())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Console reporter that keeps each benchmark's rate for the summary line.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) {
        failed_ = true;
        continue;
      }
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      // The median when repetitions were asked for, else the only run.
      const std::string& name = r.run_name.function_name;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !medians_.count(name)))
        rates_[name] = it->second.value;
      if (median) medians_.insert(name);
    }
  }
  bool failed() const { return failed_; }
  void Summarise(std::ostream& out) const {
    auto req = rates_.find("BM_ExecuteStreamingFreshRuntime");
    auto bare = rates_.find("BM_BareIsolateAndContext");
    if (req == rates_.end() || bare == rates_.end() || req->second <= 0) return;
    char line[240];
    std::snprintf(line, sizeof line,
                  "%d threads: %.0f requests/s through CodeRuntime, %.0f bare isolate+context/s; "
                  "bare/request ratio %.2fx\n",
                  threads(), req->second, bare->second, bare->second / req->second);
    out << line;
  }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  return bench::run_quietly<SummaryReporter>(argc, argv, [] { (void)bundle_path(); });
}
