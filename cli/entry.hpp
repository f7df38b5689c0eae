// The process entry: parse the command line, set the environment, build the multi-threaded
// runtime, run the asynchronous main (logging, banner, one command) and turn its outcome into the
// exit status. Thread rule: main() runs on the process's main thread; everything before the
// runtime is built (parse, environment changes) happens while the process has one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "cli/cli.hpp"
#include "cli/commands/command_result.hpp"
#include "common/async/scheduler.hpp"

namespace brisendal {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitCommandFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRuntimeFailed = 101;

inline constexpr const char* kDebugFilter = "brisendal=debug,dev_server=debug,platform=debug";
inline constexpr const char* kInfoFilter = "brisendal=info";

using RuntimeFactory = std::function<std::unique_ptr<common::async::MultiThreadScheduler>()>;

// The runtime of the process: one I/O and timer loop run by one thread per processor.
std::unique_ptr<common::async::MultiThreadScheduler> build_runtime();

// Sets up logging as the two global flags decide: the debug filter (with --debug), the info
// filter (neither flag) or no logger (--quiet alone). Log lines go to standard output.
void setup_logging(bool debug, bool quiet);

// Logging, banner and the one command the line names; completes with the command's outcome.
commands::CommandTask async_main(Cli cli);

// Runs the task that `start` makes on a runtime from `make_runtime`, shuts the runtime down and
// returns the exit status; the error report (or the runtime failure) goes to `err`.
int run(const std::function<commands::CommandTask()>& start, const RuntimeFactory& make_runtime,
        std::FILE* err);

// The whole process: parse (which may end the process itself), then run().
int main(int argc, const char* const* argv);

}  // namespace brisendal
