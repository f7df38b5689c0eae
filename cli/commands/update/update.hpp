// The update command: hands the update to an outside updater and reports its outcome.
// Thread rule: run() is awaited once by the dispatcher and blocks the main task while the
// updater runs.
#pragma once

#include "cli/commands/command_result.hpp"

namespace brisendal::commands::update {

CommandTask run();

}  // namespace brisendal::commands::update
