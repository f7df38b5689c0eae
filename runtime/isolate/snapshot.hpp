// Startup snapshots: build one from bundle source (web APIs, then the wrapped bundle), save and
// read "server.bin" (the raw snapshot bytes), and create host runtimes from snapshot bytes.
// create_snapshot blocks its thread; a runtime from a snapshot belongs to the creating thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "common/error_value.hpp"
#include "common/result.hpp"
#include "runtime/host/js_runtime.hpp"

namespace runtime::snapshot {

using SnapshotBytes = std::vector<std::uint8_t>;

struct SnapshotConfig {
  bool include_web_apis = true;
  bool include_platform_apis = false;  // only logged: platform ops are added at load time
  std::uint8_t compression_level = 6;  // only logged: the bytes are never compressed
  // The bundle's scripts run under a request's limits (a tenant's default policy): stopped once
  // they have run this long or hold this much memory. 0: no such limit.
  std::uint64_t time_limit_ms = 35000;
  std::uint64_t memory_limit_mb = 128;

  // "SnapshotConfig { include_web_apis: true, include_platform_apis: false, compression_level: 6 }"
  std::string debug() const;
};

// The "user_bundle.js" source: bundles mentioning "handleRequest" are wrapped so that only
// globalThis.__handleRequest is left on the global object; others run unchanged.
std::string wrap_snapshot_bundle(std::string_view code);

// Builds the snapshot in an isolate of its own. Errors: "Failed to initialize Web APIs: ..." and
// "Failed to execute user code: ..." followed by the exception report, or by the limit that
// stopped the scripts ("time limit of 35000 ms exceeded", "memory limit of 128 MB exceeded").
common::Result<SnapshotBytes, common::ErrorValue> create_snapshot(std::string_view code,
                                                                 const SnapshotConfig& config);

// A runtime whose heap starts from `snapshot` (shared: the bytes outlive every runtime made from
// them), with the web ops and, when include_platform, the platform ops. Damaged or foreign
// bytes are refused with an error instead of reaching V8.
common::Result<std::unique_ptr<host::JsRuntime>, common::ErrorValue> create_runtime_from_snapshot(
    host::SnapshotBlob snapshot, bool include_platform, std::size_t heap_limit_bytes = 0);

// Reads the bundle file (UTF-8 text) on the blocking pool, then create_snapshot.
// Error: "Failed to read bundle file: " and the reason.
common::async::Task<common::Result<SnapshotBytes, common::ErrorValue>> create_snapshot_from_file(
    std::filesystem::path path, SnapshotConfig config);

// Writes the bytes to `path` on the blocking pool (created or replaced).
// Error: "Failed to write snapshot file: " and the reason.
common::async::Task<common::Result<void, common::ErrorValue>> save_snapshot(
    SnapshotBytes snapshot, std::filesystem::path path);

}  // namespace runtime::snapshot
