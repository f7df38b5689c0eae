// The preview's four emoji prefixes (shown only in a UTF-8 locale) on the shared console facility.
// Thread rule: immutable values, readable from any thread.
#pragma once

#include "cli/console/emoji.hpp"
#include "cli/console/style.hpp"

namespace brisendal::commands::preview {

inline constexpr console::Emoji ERROR{"❌ ", ""};
inline constexpr console::Emoji CHECK{"✅ ", ""};
inline constexpr console::Emoji ROCKET{"🚀 ", ""};
inline constexpr console::Emoji WARN{"⚠️  ", ""};

}  // namespace brisendal::commands::preview
