// V8 code caches of bundle scripts, by the SHA-256 of their source, shared by every isolate of the
// process: a bundle is compiled from source once, later isolates load its compiled code.
// Thread-safe (one mutex); bounded to k_max_entries, the oldest entry dropped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::host::code_cache {

using Data = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t k_max_entries = 64;

// The cache key of a script's source.
std::string key_of(std::string_view source);
// The cache stored under `key`, or null.
Data find(const std::string& key);
// Keeps the first cache stored under `key`.
void store(const std::string& key, Data data);
// Compilations that used a stored cache (V8 accepted it), since the process started.
std::size_t hits();
void count_hit();

}  // namespace runtime::host::code_cache
