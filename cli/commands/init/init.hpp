// The init command: sets an existing SvelteKit project up for brisendal or creates a new one.
// Thread rule: execute() is awaited once by the dispatcher and blocks the main task while it
// prompts and while its child processes run.
#pragma once

#include <string>

#include "cli/commands/command_result.hpp"

namespace brisendal::commands::init {

struct InitArgs {
  std::string path = ".";
  bool skip_install = false;
  bool force = false;
};

CommandTask execute(InitArgs args);

}  // namespace brisendal::commands::init
