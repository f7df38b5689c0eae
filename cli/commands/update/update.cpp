/*
 * Runs an outside updater and turns its outcome into a command result. run() looks for
 * "brisendal-update" on PATH first; only when that is missing does it resolve its own executable
 * and climb the directories to the package's script. Either way updater_command builds one process
 * description, which run() executes. An error from starting it and an unsuccessful exit get
 * different texts, so users can tell the two apart.
 */
#include "cli/commands/update/update.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "cli/console/style.hpp"
#include "common/json.hpp"

#ifndef BRISENDAL_RELEASES_URL
#define BRISENDAL_RELEASES_URL "https://github.com/brisendal-labs/brisendal/releases"
#endif

namespace brisendal::commands::update {
namespace {

namespace fs = std::filesystem;

// A missing, malformed or non-object file counts as "not ours" and not as an error, so the search
// goes on to the parent directory. The name must match in full: "@brisendal-labs/cli-fake" does
// not.
bool names_our_package(const fs::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = common::parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  auto name = parsed->find("name");
  return name != parsed->end() && name->is_string() && name->get<std::string>() == kPackageName;
}

void print_line(const console::Styled& text) {
  const std::string line = fmt::format("{} {}\n", FLOWER.text(), text.str());
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once because the updater writes to the same stdout; a buffered line could otherwise
  // appear after its output.
  std::fflush(stdout);
}

}  // namespace

std::string_view releases_page() { return BRISENDAL_RELEASES_URL; }

std::optional<fs::path> own_update_script(const fs::path& executable) {
  std::error_code ec;
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (names_our_package(dir / "package.json")) {
      const fs::path script = dir / kUpdateScript;
      if (fs::is_regular_file(script, ec)) return script;
      // The first package with our name settles the search: without its script, no directory
      // further up is tried.
      return std::nullopt;
    }
    // The parent of "/" is "/" itself, so without this the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

common::process::Command updater_command(const std::optional<fs::path>& shim, const fs::path& script) {
  common::process::Command command;
  command.input = common::process::Input::Inherit;
  command.outputs = common::process::Outputs::Inherit;
  if (shim) {
    // absolute() resolves a relative shim path against the current directory.
    command.program = fs::absolute(*shim).string();
    return command;
  }
  // The script is named by its absolute path, so nothing under the working directory's
  // "node_modules" can stand in for it.
  command.program = "node";
  // A JSON string also serves as a JavaScript string literal, so quotes and backslashes in the
  // path arrive escaped.
  command.args = {"-e", fmt::format("require({})", common::json_dump(common::Json(script.string())))};
  return command;
}

std::string start_error(std::string_view detail) {
  return fmt::format(
      "failed to run Node updater ({}). Ensure Node.js is installed and @brisendal-labs/cli is present, or "
      "download the latest binary from releases.",
      detail);
}

std::string exit_error(int code) {
  return fmt::format(
      "update failed with code {}. If you installed via npm: `npm i -g @brisendal-labs/cli` then re-run "
      "`brisendal update`. Otherwise, download the latest binary from {}",
      code, releases_page());
}

CommandTask run() {
  print_line(console::style("Checking for updates...").bold().magenta());

  const auto shim = common::process::find_program("brisendal-update");
  fs::path script;
  if (!shim) {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    auto found = ec ? std::nullopt : own_update_script(executable);
    if (!found) {
      co_return common::Err(common::ErrorValue(start_error(
          fmt::format("{}/{} not found in the package of {}", kPackageName, kUpdateScript,
                      ec ? std::string("this program") : executable.string()))));
    }
    script = std::move(*found);
  }

  const auto command = updater_command(shim, script);
  auto done = common::process::run(command);
  if (!done) co_return common::Err(common::ErrorValue(start_error(done.error().to_string())));
  // A signal has no exit code: it is reported as -1.
  if (!done->status.success()) co_return common::Err(common::ErrorValue(exit_error(done->status.code().value_or(-1))));

  print_line(console::style("CLI is up to date").green());
  co_return CommandResult{};
}

}  // namespace brisendal::commands::update
