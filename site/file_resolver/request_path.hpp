// Rules both resolvers apply to a request path before it names a file or an object key.
// Pure functions over the path's bytes.
#pragma once

#include <string_view>

namespace site::file_resolver {

// The path with every leading '/' removed ("/index.html" and "//index.html": "index.html").
std::string_view without_leading_slashes(std::string_view path);

// True when the path could name something else than it reads as: a '/'-separated segment that
// is exactly "..", or a NUL byte (which ends a path early in system calls).
bool escapes_its_base(std::string_view path);

}  // namespace site::file_resolver
