// V8 code caches of bundle scripts, by the SHA-256 of their source, shared by every isolate of the
// process: a bundle is compiled from source once, later isolates load its compiled code.
// A bundle's cache is taken again when an isolate has served a route no earlier isolate of that
// bundle served (its lazily compiled functions join the cache), at most k_max_takes times per key.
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
inline constexpr std::size_t k_max_takes = 16;    // caches taken per key, the first included
inline constexpr std::size_t k_max_routes = 256;  // routes remembered per key

// The cache key of a script's source.
std::string key_of(std::string_view source);
// The cache stored under `key`, or null.
Data find(const std::string& key);
// Keeps the first cache stored under `key`.
void store(const std::string& key, Data data);
// Stores `data` under `key` in place of what is there.
void replace(const std::string& key, Data data);
// Records that an isolate compiled from the cache under `key` has served `route`: true when no
// isolate of that key served it before and a take is left in the key's budget (one is used).
bool note_route(const std::string& key, std::string_view route);
// Compilations that used a stored cache (V8 accepted it), since the process started.
std::size_t hits();
void count_hit();

}  // namespace runtime::host::code_cache
