// Content type of a static file from its name's extension, looked up without regard to case in
// a generated table of registered types with the rows web builds rely on pinned. Pure functions.
#pragma once

#include <string_view>

namespace site::file_resolver {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The MIME type of the path's last component: the text after its last '.' (a name that starts
// with '.' and has no other '.' has none). No extension, an empty or non-UTF-8 one, or one the
// table does not know gives "application/octet-stream". No parameters (no charset) are added.
std::string_view content_type_of(std::string_view path);

}  // namespace site::file_resolver
