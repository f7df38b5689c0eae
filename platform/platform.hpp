// What a caller tells the platform service bundle (environment name, database file, project
// directory, the variables tenant JavaScript sees), and the project-root search. Plain values.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform::platform {

struct DatabaseConfig {
  std::string name;                 // recorded only
  std::optional<std::string> path;  // the SQLite file; absent: ".brisendal/dev.db" under the project root
};

struct PlatformConfig {
  std::string environment;
  DatabaseConfig database;
  std::optional<std::string> project_dir;  // absent: find_project_root()
  std::optional<std::map<std::string, std::string>> environment_variables;
};

// The nearest directory, from the current one upwards, holding "package.json", "Cargo.toml",
// ".git" or ".brisendal"; the current directory when none does; nullopt when the current
// directory cannot be read.
std::optional<std::filesystem::path> find_project_root();
// The same search starting from `start` (which is returned when nothing is found).
std::filesystem::path find_project_root_from(const std::filesystem::path& start);

}  // namespace platform::platform
