// The dev command's entry: the quiet flag chooses between plain output and the dashboard. The
// project directory must exist: the platform server keeps its data there and the services run
// there, so a mistyped path must not become a new, empty project.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/commands/dev/dashboard.hpp"
#include "cli/commands/dev/dev.hpp"
#include "cli/commands/dev/headless.hpp"

namespace brisendal::commands::dev {

CommandTask run(DevArgs args) {
  std::error_code ec;
  if (!std::filesystem::is_directory(args.path, ec)) {
    const std::string cause = ec ? ec.message() : std::string(std::strerror(ENOTDIR));
    co_return common::Err(common::ErrorValue("Failed to open the project directory",
                                             common::ErrorValue(args.path.string() + ": " + cause)));
  }
  if (args.headless) co_return co_await run_headless(std::move(args));
  co_return co_await run_dashboard(std::move(args));
}

}  // namespace brisendal::commands::dev
