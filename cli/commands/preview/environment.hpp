// The application's environment in the preview: the chosen process variables, completed by the
// first ".env" file found near the build directory (process variables win). Nothing here writes
// to the process environment.
// Thread rule: pure functions over their arguments; the process-environment overload reads
// `environ` and the current directory, so call it before other threads change them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_value.hpp"
#include "common/result.hpp"

namespace brisendal::commands::preview {

using EnvMap = std::map<std::string, std::string>;
// Process variables as "NAME=value" entries split at the first "=", in the order listed.
using ProcessEnvironment = std::vector<std::pair<std::string, std::string>>;

// Not empty; ASCII letters, digits and "_" only; the first character not a digit.
bool is_valid_env_var_name(std::string_view name);

// The application's environment of the build directory, from the process environment and the
// current directory. Fails when the current directory cannot be read, or with
// "Failed to read .env file: <path>" (cause: the read error) when the chosen file cannot be read
// or is not UTF-8.
common::Result<EnvMap, common::ErrorValue> load_environment_variables(const std::filesystem::path& build_dir);

// The same over a given process environment and current directory.
common::Result<EnvMap, common::ErrorValue> load_environment_variables(const std::filesystem::path& build_dir,
                                                                      const ProcessEnvironment& process,
                                                                      const std::filesystem::path& current_dir);

// The directory that holds `path` ("" for a bare relative name such as ".brisendal"); `path`
// itself when it has none (the root, the empty path).
std::filesystem::path parent_or_self(const std::filesystem::path& path);

// The process environment as listed by `environ`.
ProcessEnvironment process_environment();

// The server's own setting of accepted credentials: never handed to the application.
inline constexpr std::string_view k_server_secret_variable = "BRISENDAL_ACCEPTED_CREDENTIALS";

}  // namespace brisendal::commands::preview
