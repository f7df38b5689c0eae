// Emoji prefixes of user-facing lines: an emoji text with a fallback (usually empty) for terminals
// whose locale is not UTF-8. Thread rule: values are immutable; the locale is read once per process.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string_view>

namespace brisendal::console {

// True when `lang` (the value of LANG; null when unset), turned to upper case, ends with "UTF-8".
bool locale_shows_emoji(const char* lang);

// Whether this process prints emoji: LANG as it was at the first call (later changes are not seen).
bool emoji_enabled();

// A prefix such as "🌸 " that falls back to `fallback` outside a UTF-8 locale.
struct Emoji {
  std::string_view emoji;
  std::string_view fallback;

  // The text this process prints.
  std::string_view text() const { return emoji_enabled() ? emoji : fallback; }
  // The text under an explicit choice (for tests and for callers that decided already).
  std::string_view text(bool show_emoji) const { return show_emoji ? emoji : fallback; }
  operator std::string_view() const { return text(); }
};

inline std::ostream& operator<<(std::ostream& out, const Emoji& e) { return out << e.text(); }

}  // namespace brisendal::console

template <>
struct fmt::formatter<brisendal::console::Emoji> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const brisendal::console::Emoji& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
