/*
 * Decides from the LANG value whether emoji are printed, and keeps the first answer for the whole
 * process.
 */
#include "cli/console/emoji.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace brisendal::console {

bool locale_shows_emoji(const char* lang) {
  if (lang == nullptr) return false;
  std::string upper(lang);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  constexpr std::string_view kSuffix = "UTF-8";
  // The size check keeps the subtraction from wrapping on short values such as "C".
  return upper.size() >= kSuffix.size() &&
         std::string_view(upper).substr(upper.size() - kSuffix.size()) == kSuffix;
}

bool emoji_enabled() {
  static const bool enabled = locale_shows_emoji(std::getenv("LANG"));
  return enabled;
}

}  // namespace brisendal::console
