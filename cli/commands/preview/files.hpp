// File helpers of the preview's start-up: whole UTF-8 reads with the system's error text, and
// paths shown as text.
// Thread rule: plain blocking functions, callable from any thread (run them off the event loop).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace brisendal::commands::preview {

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The whole file, or why it cannot be had: the system's error text, "it is a FIFO, not a regular
// file" (never waiting for a writer), or "stream did not contain valid UTF-8".
common::Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Why a file present at `path` cannot be read as the preview reads it ("it is a FIFO, not a
// regular file", "Permission denied (os error 13)"); nullopt when it can, or when nothing is there.
std::optional<std::string> unreadable_file(const std::filesystem::path& path);
// The same for a directory the preview reads files from (listed and searched).
std::optional<std::string> unreadable_directory(const std::filesystem::path& path);

// True for an entry of any kind; an entry whose status cannot be read counts as absent.
bool path_present(const std::filesystem::path& path);

// The path as UTF-8 text, invalid sequences replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace brisendal::commands::preview
