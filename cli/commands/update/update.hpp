// The update command: hands the update to an outside updater ("brisendal-update" on PATH, else
// the update script of this program's own Node package, run by node) and reports its outcome.
// Thread rule: run() is awaited once by the dispatcher and blocks the main task while the
// updater runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/command_result.hpp"
#include "cli/console/emoji.hpp"
#include "common/process.hpp"

namespace brisendal::commands::update {

inline constexpr console::Emoji FLOWER{"🌸 ", ""};

// The Node package this program ships in, and its update script inside it.
inline constexpr std::string_view kPackageName = "@brisendal-labs/cli";
inline constexpr std::string_view kUpdateScript = "scripts/update.js";

// The address the failure hint sends users to (a build setting).
std::string_view releases_page();

// The update script of the package that holds `executable`: the first directory at or above the
// executable's own whose "package.json" names kPackageName, with kUpdateScript in it as a regular
// file; nothing when there is none.
std::optional<std::filesystem::path> own_update_script(const std::filesystem::path& executable);

// The updater to run: "brisendal-update" found on PATH (by its path), else node requiring
// `script`. Both read and write this process's standard streams.
common::process::Command updater_command(const std::optional<std::filesystem::path>& shim,
                                         const std::filesystem::path& script);

// "failed to run Node updater ({detail}). Ensure Node.js ..."
std::string start_error(std::string_view detail);
// "update failed with code {code}. If you installed via npm: ..."
std::string exit_error(int code);

CommandTask run();

}  // namespace brisendal::commands::update
