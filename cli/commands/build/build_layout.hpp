// Where the build command looks and writes inside a project, the functions tool it starts, and
// the figures it prints. Thread rule: plain values and pure functions, except that
// local_functions_checkout() looks at the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/process.hpp"

namespace brisendal::commands::build {

// Every path of the command, derived from the project directory.
struct BuildLayout {
  explicit BuildLayout(const std::filesystem::path& project);

  std::filesystem::path project;
  std::filesystem::path build_dir;           // ".brisendal"
  std::filesystem::path package_json;        // "package.json"
  std::filesystem::path functions_dir;       // "functions"
  std::filesystem::path functions_manifest;  // ".brisendal/functions.json"
  std::filesystem::path main_manifest;       // ".brisendal/manifest.json"
  std::filesystem::path server_bundle;       // ".brisendal/server.js"
  std::filesystem::path static_dir;          // ".brisendal/static"

  // "server.bin" in the build directory; an absolute `output` as it is; a relative one inside
  // the build directory.
  std::filesystem::path snapshot_file(const std::optional<std::filesystem::path>& output) const;
};

// The command-line script of a checkout of the functions tool that belongs to this installation:
// "share/brisendal/functions/cli.js" under the prefix whose "bin" holds this executable. Given
// when anything exists there; a build that never finds it runs the tool through npx.
std::optional<std::filesystem::path> local_functions_checkout();

// The functions build in the project: `node <checkout> build ...` with a local checkout, else
// `npx @brisendal-labs/functions build ...`; standard input empty, both outputs captured.
common::process::Command functions_build_command(const std::filesystem::path& project,
                                                 const std::optional<std::filesystem::path>& checkout);

// Bytes as kibibytes with two decimals: 1536 -> "1.50", 1000 -> "0.98".
std::string kilobytes(std::uintmax_t bytes);

}  // namespace brisendal::commands::build
