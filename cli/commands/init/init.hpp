// The init command: sets an existing SvelteKit project up for brisendal or creates a new one with
// the framework's generator first. Thread rule: execute() is awaited once by the dispatcher and
// blocks the main task while it prompts and while its child processes run.
#pragma once

#include <filesystem>
#include <iostream>
#include <string>

#include "cli/commands/command_result.hpp"
#include "cli/commands/init/project_setup.hpp"

namespace brisendal::commands::init {

struct InitArgs {
  std::string path = ".";
  bool skip_install = false;
  bool force = false;
};

CommandTask execute(InitArgs args);

enum class Framework { SvelteKit, NextJs };

// Whether a directory holds nothing that counts: it is missing, or every name in it begins with
// "." or is "desktop.ini" or "Thumbs.db". Errors: "Failed to read directory", "Failed to read
// directory entry".
common::Result<bool, common::ErrorValue> is_directory_empty(const std::filesystem::path& dir);

// The target's last component as text ("app" for "app/" too); empty for ".", ".." and "/".
std::string target_name(const std::filesystem::path& target);

// The prompts read one line each from `in` and write to `out` (the terminal in the command).
// At the end of input the first two take their defaults; the name prompt fails.
common::Result<bool, common::ErrorValue> prompt_yes_no(const std::string& question, bool default_yes,
                                                      std::istream& in = std::cin, std::ostream& out = std::cout);
common::Result<Framework, common::ErrorValue> select_framework(std::istream& in = std::cin,
                                                               std::ostream& out = std::cout);
// The target's last component, when it has one; else asked for. Names beginning with "-" are
// refused in both cases (they would reach the generator as options).
common::Result<std::string, common::ErrorValue> get_project_name(const std::filesystem::path& target,
                                                                 std::istream& in = std::cin,
                                                                 std::ostream& out = std::cout);

// Creates the target directory and runs `npx sv create NAME` with the terminal: in the target's
// parent when the target is named like the project (so the project lands in the target), else in
// the target.
common::Result<void, common::ErrorValue> create_project(Framework framework, const std::string& name,
                                                        const std::filesystem::path& target);

}  // namespace brisendal::commands::init
