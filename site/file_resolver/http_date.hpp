// HTTP dates: a Unix time written in the IMF-fixdate form that Last-Modified requires
// ("Sun, 06 Nov 1994 08:49:37 GMT"). Pure function, independent of the process locale.
#pragma once

#include <cstdint>
#include <string>

namespace site::file_resolver {

std::string http_date(std::int64_t unix_seconds);

}  // namespace site::file_resolver
