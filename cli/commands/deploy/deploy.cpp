/*
 * Builds the placeholder deploy message and prints it, with "production" as the environment when
 * none is given. The text is built apart from the printing, so it can be had for either emoji
 * choice.
 */
#include "cli/commands/deploy/deploy.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/banner.hpp"

namespace brisendal::commands::deploy {

std::string deploy_text(const std::optional<std::string>& environment, bool dry_run, bool quiet,
                        bool show_emoji) {
  if (quiet) return {};
  return fmt::format("{} Deploy command coming soon!\n  Environment: {}\n  Dry run: {}\n",
                     SPARKLE.text(show_emoji), environment.value_or("production"),
                     dry_run ? "true" : "false");
}

void run(const std::optional<std::string>& environment, bool dry_run, bool quiet) {
  const std::string text = deploy_text(environment, dry_run, quiet, console::emoji_enabled());
  // When quiet the text is empty and this writes zero bytes.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brisendal::commands::deploy
