// The dev command's entry: the quiet flag chooses between plain output and the dashboard.
#include "cli/commands/dev_v2/dev.hpp"
#include "cli/commands/dev_v2/dashboard.hpp"
#include "cli/commands/dev_v2/headless.hpp"

namespace brisendal::commands::dev_v2 {

CommandTask run(DevArgs args) {
  if (args.headless) co_return co_await run_headless(std::move(args));
  co_return co_await run_dashboard(std::move(args));
}

}  // namespace brisendal::commands::dev_v2
