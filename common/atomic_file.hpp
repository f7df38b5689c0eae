// Whole-file replacement that never leaves a half-written file: the bytes go to a new file beside
// the target, are flushed to the disk and renamed over it. Thread rule: blocking; callable from any
// thread; two writers of one file leave one writer's bytes whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json.hpp"
#include "common/result.hpp"

namespace common {

// Replaces the file at `path` (or the file a symbolic link there points to) with `bytes`. The file
// keeps its permission bits; a new one gets 0666 less the umask. On failure the old file is whole
// and no temporary file is left.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                    std::string_view bytes);

// Replaces a JSON file with `value` in the json_pretty layout.
Result<void, std::error_code> write_json_file(const std::filesystem::path& path, const Json& value);

// The system's text of an error: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);

}  // namespace common
