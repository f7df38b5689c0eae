// Helpers shared by the source files of the local storage backend (not part of its interface).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/error.hpp"

namespace platform::storage::local::detail {

// The backend's logger ("platform::storage::local").
spdlog::logger& logger();

// Path joining of the object layout: one "/" between the parts unless the left one ends in "/".
std::string join_path(std::string_view left, std::string_view right);

// A Storage error whose text is `prefix` followed by the operating system's description.
error::PlatformError os_error(std::string_view prefix, const std::error_code& ec);

// True for the errors that mean "nothing there" while walking a path (a name longer than the file
// system allows among them).
bool is_not_found(const std::error_code& ec);

}  // namespace platform::storage::local::detail
