// Entity tags of static files: SipHash-1-3 (both keys zero) over the content's length as 8
// little-endian bytes followed by the content. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace site::file_resolver {

// Lower-case hexadecimal of the hash without leading zeros (1 to 16 digits), without quotes.
std::string calculate_etag(std::string_view content);

}  // namespace site::file_resolver
