// Cache-Control value of a static file from its request path (immutable build assets, pages,
// scripts and styles, everything else). Pure function over the path's bytes, case-sensitive.
#pragma once

#include <string_view>

namespace site::file_resolver {

// The first rule that holds decides: a path containing "/_app/immutable/" is cached for a year
// as immutable; ".html" must revalidate; ".css" and ".js" keep a day; anything else an hour.
std::string_view determine_cache_control(std::string_view path);

}  // namespace site::file_resolver
