// The build command: runs the framework and edge-functions builds, merges the functions' routes
// into the manifest and can write a startup snapshot. Thread rule: run() is awaited once by the
// dispatcher and blocks the main task while its child processes run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands/command_result.hpp"

namespace brisendal::commands::build {

struct BuildArgs {
  std::filesystem::path path = ".";
  std::optional<std::string> adapter;
  bool check = false;
  bool snapshot = false;
  std::optional<std::filesystem::path> snapshot_output;
  bool quiet = false;
};

CommandTask run(BuildArgs args);

}  // namespace brisendal::commands::build
