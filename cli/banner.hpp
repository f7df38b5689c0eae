// The start banner and the program's own emoji prefixes. Thread rule: print_banner writes to
// standard output and is called once, by the dispatcher, before any command runs.
#pragma once

#include <string>

#include "cli/console/emoji.hpp"

namespace brisendal {

inline constexpr console::Emoji FLOWER{"🌸 ", ""};
inline constexpr console::Emoji SPARKLE{"✨ ", ""};

// The six banner lines under explicit emoji and colour choices.
std::string banner_text(bool show_emoji, bool colors);

// Writes the banner to standard output under this process's locale and terminal.
void print_banner();

}  // namespace brisendal
