/*
 * Composes the start banner as one string from explicit emoji and colour choices, then writes it
 * to standard output in a single flushed call.
 */
#include "cli/banner.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/cli.hpp"
#include "cli/console/style.hpp"

namespace brisendal {

std::string banner_text(bool show_emoji, bool colors) {
  std::string rule;
  // Each pass adds a three-byte UTF-8 character, so the rule is 50 characters but 150 bytes.
  for (int i = 0; i < 50; ++i) rule += "\u2501";
  const std::string styled_rule = console::style(rule).bold().magenta().render(colors);
  return fmt::format("\n{0}\n{1} {2}\n{3}\n{0}\n\n", styled_rule, FLOWER.text(show_emoji),
                     console::style("Brisendal Runtime").bold().magenta().render(colors),
                     console::style(kAbout).dim().render(colors));
}

void print_banner() {
  const std::string text = banner_text(console::emoji_enabled(), console::colors_enabled());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brisendal
