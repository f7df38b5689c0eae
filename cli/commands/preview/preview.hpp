// The preview command: serves a production build directory on 127.0.0.1 (static files,
// prerendered pages, the server bundle or its snapshot, /health and the storage API) until Ctrl+C
// or SIGTERM. Thread rule: run() is awaited once by the command dispatcher on the process runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/result.hpp"

namespace brisendal::commands::preview {

// The values of the `preview` command line, moved in by the dispatcher.
struct PreviewArgs {
  std::uint16_t port = 3000;
  bool snapshot = false;
  std::optional<std::filesystem::path> snapshot_path;
  std::filesystem::path build_dir = ".brisendal";
  bool production_mode = false;
  std::optional<std::uint64_t> memory_limit;  // MB
  std::optional<std::uint64_t> timeout;       // seconds
  std::optional<std::uint32_t> max_rps;
  bool quiet = false;
};

// Checks the build directory, builds the services once, serves until a stop signal and drains.
// Fails with a message (and causes) that the dispatcher reports as "Error: ...".
common::async::Task<common::Result<void, common::ErrorValue>> run(PreviewArgs args);

}  // namespace brisendal::commands::preview
