// The platform commands: the development platform server's status and the interactive browsers
// of its key-value store and document database. Thread rule: each is awaited once by the
// dispatcher; `url` is lent for the duration of the call.
#pragma once

#include <optional>
#include <string>

#include "cli/commands/command_result.hpp"

namespace brisendal::commands::platform {

CommandTask status(bool quiet);
CommandTask browse_kv(std::optional<std::string> namespace_, const std::string& url, bool quiet);
CommandTask browse_db(std::optional<std::string> collection, const std::string& url, bool quiet);

}  // namespace brisendal::commands::platform
