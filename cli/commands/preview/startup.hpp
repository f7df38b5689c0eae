// Start-up checks of the preview: the build directory, the bundle or snapshot and the manifest,
// with the multi-line messages a user sees, and the manifest read for the banner and the state.
// Thread rule: plain functions; read_manifest_file does its file work on the blocking pool.
#pragma once

#include <filesystem>

#include "cli/commands/preview/preview.hpp"
#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/result.hpp"
#include "site/manifest.hpp"

namespace brisendal::commands::preview {

// The files a checked build directory serves from.
struct BuildPaths {
  std::filesystem::path manifest;  // build directory / "manifest.json"
  std::filesystem::path bundle;    // the snapshot file in snapshot mode, else "server.js"
};

// The snapshot file: `snapshot_path` (absolute unchanged, relative inside the build directory)
// or the build directory's "server.bin".
std::filesystem::path snapshot_file(const PreviewArgs& args);

// Tests, in this order, that the build directory, the bundle (or snapshot) and the manifest are
// present; the first one missing fails with its message. A build directory, bundle or snapshot
// that is there but cannot be read (permissions, not a regular file) fails with its path and why;
// the manifest's own read says why it cannot be read.
common::Result<BuildPaths, common::ErrorValue> check_build(const PreviewArgs& args);

// The manifest read whole as UTF-8 and parsed: "Failed to read manifest.json" or
// "Failed to parse manifest.json - invalid format", each with the underlying error as cause.
common::async::Task<common::Result<site::manifest::Manifest, common::ErrorValue>>
read_manifest_file(std::filesystem::path path);

}  // namespace brisendal::commands::preview
