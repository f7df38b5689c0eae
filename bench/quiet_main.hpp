// Shared main of the benchmarks whose tenant code writes to the console: runs the benchmarks with
// fds 1 and 2 sent to /dev/null and the report on a copy of stdout, then prints a summary.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/log.hpp"

namespace bench {

// Reporter: a benchmark reporter with Summarise(std::ostream&) and failed(). `prepare` runs
// before the benchmarks (set-up whose console output must not reach the report).
template <class Reporter, class Prepare>
int run_quietly(int argc, char** argv, Prepare prepare) {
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
  Reporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  prepare();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summarise(report);
  benchmark::Shutdown();
  // A run that failed (SkipWithError) fails the smoke test too.
  return reporter.failed() ? 1 : 0;
}

}  // namespace bench
