#include "cli/entry.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "cli/banner.hpp"
#include "cli/commands/build/build.hpp"
#include "cli/commands/deploy/deploy.hpp"
#include "cli/commands/dev/dev.hpp"
#include "cli/commands/init/init.hpp"
#include "cli/commands/platform/platform.hpp"
#include "cli/commands/preview/preview.hpp"
#include "cli/commands/update/update.hpp"
#include "cli/error_report.hpp"
#include "common/log.hpp"

namespace brisendal {
namespace {

using commands::CommandResult;
using commands::CommandTask;

// Each command's arguments are built as named locals before the co_await: GCC 12 destroys
// temporaries of a co_await full-expression twice when they are passed to a coroutine.
CommandTask dispatch(Commands::Variant command, bool quiet) {
  if (auto* c = std::get_if<Commands::Dev>(&command)) {
    commands::dev::DevArgs args{std::move(c->path), c->port, std::move(c->tenant), c->open, quiet};
    co_return co_await commands::dev::run(std::move(args));
  }
  if (auto* c = std::get_if<Commands::Build>(&command)) {
    commands::build::BuildArgs args{std::move(c->path), std::move(c->adapter), c->check,
                                    c->snapshot, std::move(c->snapshot_output), quiet};
    co_return co_await commands::build::run(std::move(args));
  }
  if (auto* c = std::get_if<Commands::Preview>(&command)) {
    commands::preview::PreviewArgs args{c->port, c->snapshot, std::move(c->snapshot_path),
                                        std::move(c->build_dir), c->production_mode,
                                        c->memory_limit, c->timeout, c->max_rps, quiet};
    co_return co_await commands::preview::run(std::move(args));
  }
  if (auto* c = std::get_if<Commands::Deploy>(&command)) {
    commands::deploy::run(c->environment, c->dry_run, quiet);
    co_return CommandResult{};
  }
  if (auto* c = std::get_if<Commands::Init>(&command)) {
    commands::init::InitArgs args{std::move(c->path), c->skip_install, c->force};
    co_return co_await commands::init::execute(std::move(args));
  }
  if (auto* c = std::get_if<Commands::Platform>(&command)) {
    auto& sub = c->command.command;
    // The url stays with the dispatcher and is lent to the browser while it runs.
    if (auto* kv = std::get_if<PlatformCommands::Kv>(&sub)) {
      std::optional<std::string> name = std::move(kv->namespace_);
      co_return co_await commands::platform::browse_kv(std::move(name), kv->url, quiet);
    }
    if (auto* db = std::get_if<PlatformCommands::Db>(&sub)) {
      std::optional<std::string> name = std::move(db->collection);
      co_return co_await commands::platform::browse_db(std::move(name), db->url, quiet);
    }
    co_return co_await commands::platform::status(quiet);
  }
  co_return co_await commands::update::run();
}

// Writes the last words of the process. A stream whose reader has gone must not turn the exit
// status into a signal: SIGPIPE is ignored from here on (only the main thread is left).
void write_all(std::FILE* out, const std::string& text) {
  std::signal(SIGPIPE, SIG_IGN);
  std::fwrite(text.data(), 1, text.size(), out);  // a failed write changes nothing: status stays
  std::fflush(out);
}

}  // namespace

std::unique_ptr<common::async::MultiThreadScheduler> build_runtime() {
  return std::make_unique<common::async::MultiThreadScheduler>(0);
}

void setup_logging(bool debug, bool quiet) {
  if (debug) {
    (void)common::log::install(kDebugFilter, common::log::Output::Stdout);
  } else if (!quiet) {
    (void)common::log::install(kInfoFilter, common::log::Output::Stdout);
  } else {
    common::log::install_none();
  }
}

const char* command_name(const Commands::Variant& command) {
  static constexpr const char* kNames[] = {"dev", "build", "preview", "deploy", "init", "platform", "update"};
  return kNames[command.index()];
}

CommandTask async_main(Cli cli) {
  setup_logging(cli.debug, cli.quiet);
  if (!cli.quiet) print_banner();
  common::log::get("brisendal")->debug("running the {} command", command_name(cli.command.command));
  co_return co_await dispatch(std::move(cli.command.command), cli.quiet);
}

int run(const std::function<CommandTask()>& start, const RuntimeFactory& make_runtime,
        std::FILE* err) {
  std::unique_ptr<common::async::MultiThreadScheduler> runtime;
  try {
    runtime = make_runtime();
  } catch (const std::exception& e) {
    write_all(err, std::string("Failed building the Runtime: ") + e.what() + "\n");
    return kExitRuntimeFailed;
  }

  std::optional<CommandResult> outcome;
  try {
    outcome.emplace(common::async::block_on(runtime->executor(), start()));
  } catch (const std::exception& e) {
    outcome.emplace(common::Err(common::ErrorValue("Unexpected failure", common::ErrorValue(e.what()))));
  }
  // Pending tasks are dropped and running blocking work is waited for before the report.
  runtime.reset();

  if (outcome->ok()) return kExitSuccess;
  write_all(err, error_report(outcome->error()));
  return kExitCommandFailed;
}

int main(int argc, const char* const* argv) {
  Cli cli = Cli::parse(argc, argv);
  // The process has no other thread yet: nothing can read the environment while it changes.
  if (cli.debug) ::setenv("BRISENDAL_DEBUG_FETCH", "1", 1);
  return run([&cli] { return async_main(std::move(cli)); }, build_runtime, stderr);
}

}  // namespace brisendal
