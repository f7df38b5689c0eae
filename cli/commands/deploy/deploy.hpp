// The deploy placeholder: reports the target environment and the dry-run flag; deploys nothing.
// Thread rule: run in place by the dispatcher on the main task.
#pragma once

#include <optional>
#include <string>

namespace brisendal::commands::deploy {

// The three lines it prints (empty when quiet), under an explicit emoji choice.
std::string deploy_text(const std::optional<std::string>& environment, bool dry_run, bool quiet,
                        bool show_emoji);

// Prints deploy_text() to standard output; always succeeds.
void run(const std::optional<std::string>& environment, bool dry_run, bool quiet);

}  // namespace brisendal::commands::deploy
