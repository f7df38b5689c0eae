// Stands in for the platform commands until they are written: fail clearly instead of doing
// nothing.
#include "cli/commands/platform/platform.hpp"

namespace brisendal::commands::platform {

CommandTask status(bool) {
  co_return common::Err(common::ErrorValue("platform status: not available yet"));
}

CommandTask browse_kv(std::optional<std::string>, const std::string&, bool) {
  co_return common::Err(common::ErrorValue("platform kv: not available yet"));
}

CommandTask browse_db(std::optional<std::string>, const std::string&, bool) {
  co_return common::Err(common::ErrorValue("platform db: not available yet"));
}

}  // namespace brisendal::commands::platform
