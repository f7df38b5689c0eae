/*
 * Turns a text and its style flags into ANSI escape sequences, and decides once per process
 * whether standard output gets them.
 */
#include "cli/console/style.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brisendal::console {

bool terminal_shows_colors(bool is_terminal, const char* term, const char* no_color) {
  if (!is_terminal) return false;
  if (no_color != nullptr && *no_color != '\0') return false;
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

bool colors_enabled() {
  static const bool enabled =
      terminal_shows_colors(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM"), std::getenv("NO_COLOR"));
  return enabled;
}

std::string Styled::render(bool colors) const {
  if (!colors || (!bold_ && !dim_ && color_ == Color::None)) return text_;
  std::string out;
  out.reserve(text_.size() + 16);
  if (color_ != Color::None) {
    out += "\x1b[3";
    // The enumerators start at None = 0 and Black = 1, so subtracting 1 gives the ANSI colour
    // digit: Magenta is 6, which yields '5' and the sequence "\x1b[35m".
    out += static_cast<char>('0' + static_cast<int>(color_) - 1);
    out += 'm';
  }
  if (bold_) out += "\x1b[1m";
  if (dim_) out += "\x1b[2m";
  out += text_;
  out += "\x1b[0m";
  return out;
}

}  // namespace brisendal::console
