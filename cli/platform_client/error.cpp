/*
 * Words a client error by its kind, leaving out the colon and text when a status reply brought no
 * detail.
 */
#include "cli/platform_client/error.hpp"

#include <fmt/format.h>

namespace brisendal::platform_client {

std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::Request:
      return fmt::format("request to the platform server failed: {}", detail);
    case Kind::Status:
      if (detail.empty()) return fmt::format("platform server answered {}", status);
      return fmt::format("platform server answered {}: {}", status, detail);
    case Kind::Decode:
      return fmt::format("unreadable reply from the platform server: {}", detail);
  }
  // Reached only when kind holds none of the three enumerators.
  return detail;
}

}  // namespace brisendal::platform_client
