// The edge functions' routes in the build manifest: the "functions" member built from the
// functions tool's "functions.json" and written into "manifest.json", which is rewritten whole
// or not at all. Thread rule: blocking file work; called by the build command on its own thread.
#pragma once

#include <filesystem>

#include "common/error_value.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace brisendal::commands::build {

// {"enabled": true, "bundle": "functions.js", "routes": <routes>, "metadata": {"count": <the
// manifest's "functions" when a non-negative 64-bit integer, else 0>, "buildTime": <its
// "buildTime", or null>}}.
common::Json functions_section(const common::Json& functions_manifest);

enum class MergeOutcome {
  Merged,    // "manifest.json" now holds the functions section
  NoRoutes,  // the functions manifest has no "routes": nothing was written
};

// Sets the functions section as the member "functions" of `main_manifest` (in place when it is
// there, appended otherwise; a null document becomes an object). Fails, leaving `main_manifest`
// as it was, when its top level is neither an object nor null.
common::Result<MergeOutcome, common::ErrorValue> merge_functions_section(
    common::Json& main_manifest, const common::Json& functions_manifest);

// Reads the functions manifest, then the main manifest; parses the main one, then the functions
// one (integers beyond 64 bits are refused, never rounded); merges and replaces the main manifest
// atomically. Errors: "Failed to read functions manifest", "Failed to read main manifest",
// "Failed to parse main manifest", "Failed to parse functions manifest", "Failed to merge
// functions into main manifest", "Failed to write updated manifest", each with its cause.
common::Result<MergeOutcome, common::ErrorValue> merge_functions_manifest(
    const std::filesystem::path& main_manifest, const std::filesystem::path& functions_manifest);

}  // namespace brisendal::commands::build
