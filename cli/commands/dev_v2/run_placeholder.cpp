// Stands in for the dev command until it is written: fails clearly instead of doing nothing.
#include "cli/commands/dev_v2/dev.hpp"

namespace brisendal::commands::dev_v2 {

CommandTask run(DevArgs) { co_return common::Err(common::ErrorValue("dev: not available yet")); }

}  // namespace brisendal::commands::dev_v2
