// Reading a project's text files (package.json, manifests, configuration files) the way every
// command does: the whole file, which must be UTF-8. Thread rule: blocking; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "common/error_value.hpp"
#include "common/result.hpp"

namespace brisendal::commands {

// The file's text. Errors carry the system's text ("No such file or directory (os error 2)",
// "Is a directory (os error 21)") or "stream did not contain valid UTF-8".
common::Result<std::string, common::ErrorValue> read_text_file(const std::filesystem::path& path);

}  // namespace brisendal::commands
