// The frame around startup-snapshot bytes: the producing binary's build id, the V8 version and a
// SHA-256 of the V8 blob, checked before V8 reads anything, so a blob from another binary or a
// damaged one is refused. A snapshot is as trusted as the binary that runs it: the digest detects
// damage, not a forger. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace runtime::host::snapshot_frame {

// The running executable's identity: its GNU build id (lower-case hex), or without one the
// SHA-256 of its file. Computed once.
const std::string& build_id();

// The framed form of a V8 blob made by this binary.
std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> blob);

// The V8 blob inside framed bytes, or the reason they are refused ("not a snapshot file",
// "made by another build", "made by another V8 version", "damaged").
common::Result<std::span<const std::uint8_t>, std::string> unwrap(
    std::span<const std::uint8_t> framed);

// The frame's fields as written (tests build foreign and tampered frames from them).
struct Fields {
  std::string build_id;
  std::string v8_version;
  std::vector<std::uint8_t> digest;  // SHA-256 of the blob
};
std::vector<std::uint8_t> wrap_with(const Fields& fields, std::span<const std::uint8_t> blob);

}  // namespace runtime::host::snapshot_frame
