// The platform commands: the development platform server's status and the interactive browsers
// of its key-value store and document database, all over the server's HTTP API.
// Thread rule: each is awaited once by the dispatcher and blocks the main task while it waits
// for an answer; `url` is lent for the duration of the call.
#pragma once

#include <optional>
#include <string>

#include "cli/commands/command_result.hpp"
#include "cli/console/emoji.hpp"

namespace brisendal::commands::platform {

inline constexpr console::Emoji KEY{"🔑 ", ""};
inline constexpr console::Emoji CHECK{"✅ ", ""};
inline constexpr console::Emoji DATABASE{"🗄️  ", ""};

// Prints the service table of the server on "http://localhost:3001"; always succeeds.
CommandTask status(bool quiet);
// Browses the keys of one namespace (asked for when not given).
CommandTask browse_kv(std::optional<std::string> namespace_, const std::string& url, bool quiet);
// Browses the documents of one collection (asked for when not given).
CommandTask browse_db(std::optional<std::string> collection, const std::string& url, bool quiet);

}  // namespace brisendal::commands::platform
