// Shared pieces of the benchmarks that start isolates: a main that runs them with the tenant
// console (fds 1 and 2) sent to /dev/null and the report on a copy of stdout, a reporter that
// keeps each benchmark's median for a summary line, and the bare isolate+context baseline.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <v8.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "common/log.hpp"
#include "runtime/isolate/v8_platform.hpp"

namespace bench {

// Console reporter that also keeps, per benchmark ("function" or "function/args"), the median
// run when repetitions were asked for, else the only run; and whether any run failed.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double real_time = 0;         // in the benchmark's time unit
    double items_per_second = 0;  // 0 when the benchmark sets no item count
  };

  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) {
        failed_ = true;
        continue;
      }
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      auto& entry = figures_[name];
      if (!median && (r.run_type != Run::RT_Iteration || entry.from_median)) continue;
      entry.from_median = median;
      entry.figures.real_time = r.GetAdjustedRealTime();
      auto items = r.counters.find("items_per_second");
      entry.figures.items_per_second = items == r.counters.end() ? 0 : items->second.value;
    }
  }
  bool failed() const { return failed_; }
  const Figures* find(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second.figures;
  }

 private:
  struct Entry {
    Figures figures;
    bool from_median = false;
  };
  std::map<std::string, Entry> figures_;
  bool failed_ = false;
};

// `prepare` runs before the benchmarks (set-up whose console output must not reach the report);
// `summarise(reporter, out)` prints the summary lines afterwards.
template <class Prepare, class Summarise>
int run_quietly(int argc, char** argv, Prepare prepare, Summarise summarise) {
  common::log::install_none();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fflush(stdout);
  const int report_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));
  if (report_fd < 0 || null_fd < 0 || !report) return 1;
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  MedianReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  prepare();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summarise(reporter, report);
  benchmark::Shutdown();
  // A run that failed (SkipWithError) fails the smoke test too.
  return reporter.failed() ? 1 : 0;
}

// The baseline: one isolate with one context created and disposed per iteration.
inline void bare_isolate_and_context(benchmark::State& state) {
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

}  // namespace bench
