// Stands in for the update command until it is written: fails clearly instead of doing nothing.
#include "cli/commands/update/update.hpp"

namespace brisendal::commands::update {

CommandTask run() { co_return common::Err(common::ErrorValue("update: not available yet")); }

}  // namespace brisendal::commands::update
