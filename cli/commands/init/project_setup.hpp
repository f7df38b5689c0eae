// Setting a SvelteKit project up for the runtime: package.json (scripts and dependencies), the
// adapter, the Vite plugin, a functions directory with an example, and the dependency install.
// Every rewrite replaces its file atomically. Thread rule: blocking; runs on the command's thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/error_value.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace brisendal::commands::init {

using SetupResult = common::Result<void, common::ErrorValue>;

// The view of package.json used to recognise a project: null members count as absent.
struct PackageJson {
  std::optional<std::string> name;
  std::optional<common::Json> scripts;
  std::optional<common::Json> dev_dependencies;
  std::optional<common::Json> dependencies;
  std::map<std::string, common::Json> other;
};

// Reads the view; errors "Failed to read package.json" and "Failed to parse package.json" (also
// for a named member of the wrong type or given twice).
common::Result<PackageJson, common::ErrorValue> read_package_json(const std::filesystem::path& path);

// "@sveltejs/kit" among the dependencies or the development dependencies.
common::Result<bool, common::ErrorValue> detect_sveltekit(const std::filesystem::path& package_json);
// The runtime's adapter among the development dependencies.
common::Result<bool, common::ErrorValue> is_already_initialized(const std::filesystem::path& package_json);

// The scripts and dependencies of the runtime, applied to a parsed package.json (an object).
void add_runtime_entries(common::Json& package);
// Reads, applies add_runtime_entries and replaces the file. A top level that is not an object is
// refused ("Failed to update package.json"), the file untouched.
SetupResult update_package_json(const std::filesystem::path& path);

SetupResult update_svelte_config(const std::filesystem::path& path);
SetupResult update_vite_config(const std::filesystem::path& path, bool typescript);
SetupResult create_vite_config(const std::filesystem::path& path);

// "pnpm" with pnpm-lock.yaml, else "yarn" with yarn.lock, else "npm".
std::string detect_package_manager(const std::filesystem::path& project);

SetupResult setup_functions_directory(const std::filesystem::path& project, const std::string& package_manager);
SetupResult install_dependencies(const std::filesystem::path& project);

// The whole setup of one project directory.
SetupResult setup_brisendal_runtime(const std::filesystem::path& project, bool skip_install, bool force);

}  // namespace brisendal::commands::init
