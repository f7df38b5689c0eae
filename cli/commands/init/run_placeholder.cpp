// Stands in for the init command until it is written: fails clearly instead of doing nothing.
#include "cli/commands/init/init.hpp"

namespace brisendal::commands::init {

CommandTask execute(InitArgs) { co_return common::Err(common::ErrorValue("init: not available yet")); }

}  // namespace brisendal::commands::init
