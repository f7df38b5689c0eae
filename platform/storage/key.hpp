// Object key and tenant base-path rules shared by both backends: nothing a caller names may leave
// the tenant's part of the storage. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::storage {

// The directory of metadata sidecars at the top of a local storage directory.
inline constexpr std::string_view kMetadataDirName = ".metadata";

// The longest key (as S3 bounds them) and the longest path component a key may hold.
inline constexpr std::size_t kMaxKeyBytes = 1024;
inline constexpr std::size_t kMaxComponentBytes = 255;

// What a key is checked for: naming an object about to be written, or addressing one that may be
// stored already (read, metadata, download link, delete). Objects stored before the length bounds
// and the backslash refusal existed stay reachable, so only new keys meet those two rules.
enum class KeyUse { Store, Address };

// Why a key is refused for `use`, or nullptr when it is acceptable. Every key is refused when it is
// empty, begins with "/", names nothing but "." components, holds a NUL byte or a ".." component;
// a key to store is also refused when it is longer than kMaxKeyBytes, holds a component longer than
// kMaxComponentBytes or holds a backslash.
const char* key_fault(std::string_view key, KeyUse use = KeyUse::Store);
// True for the faults of key_fault that are about length.
bool is_length_fault(const char* fault);

// Refuses (InvalidKey carrying the key) what key_fault refuses, and a key whose first component
// names the sidecar directory when the base path is empty.
common::Result<void, error::PlatformError> validate_key(std::string_view key, std::string_view base_path,
                                                        KeyUse use);

// The tenant base path: empty is allowed (the top level); otherwise the key rules hold, and its
// first component may not be the sidecar directory.
common::Result<void, error::PlatformError> validate_base_path(std::string_view base_path);

// The non-empty components other than "." of base_path followed by key, in order.
std::vector<std::string_view> path_components(std::string_view base_path, std::string_view key);

// The refusal of an object larger than the tenant's file-size limit.
error::PlatformError file_too_large(std::uint64_t max_file_size);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace platform::storage
