// Stands in for the build command until it is written: fails clearly instead of doing nothing.
#include "cli/commands/build/build.hpp"

namespace brisendal::commands::build {

CommandTask run(BuildArgs) { co_return common::Err(common::ErrorValue("build: not available yet")); }

}  // namespace brisendal::commands::build
