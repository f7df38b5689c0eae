/*
 * Picks a caching rule by testing the path from the narrowest pattern to the default;
 * /_app/immutable/app.js also ends in .js, so the order matters.
 */
#include "site/file_resolver/cache_control.hpp"

namespace site::file_resolver {

std::string_view determine_cache_control(std::string_view path) {
  if (path.find("/_app/immutable/") != std::string_view::npos) return "public, max-age=31536000, immutable";
  if (path.ends_with(".html")) return "public, max-age=0, must-revalidate";
  if (path.ends_with(".css") || path.ends_with(".js")) return "public, max-age=86400";
  return "public, max-age=3600";
}

}  // namespace site::file_resolver
