/*
 * Turns a project directory into the paths the build works with, and prepares the functions build
 * as a command value without starting it. The result of local_functions_checkout() can go straight
 * into functions_build_command(), where its presence picks node over npx. Only that lookup touches
 * the disk.
 */
#include "cli/commands/build/build_layout.hpp"

#include <system_error>

#include <fmt/format.h>

namespace brisendal::commands::build {

namespace fs = std::filesystem;

// build_dir is declared before the members built from it, so it is initialised first; moving it
// below them in the struct would break them.
BuildLayout::BuildLayout(const fs::path& project_dir)
    : project(project_dir),
      build_dir(project_dir / ".brisendal"),
      package_json(project_dir / "package.json"),
      functions_dir(project_dir / "functions"),
      functions_manifest(build_dir / "functions.json"),
      main_manifest(build_dir / "manifest.json"),
      server_bundle(build_dir / "server.js"),
      static_dir(build_dir / "static") {}

fs::path BuildLayout::snapshot_file(const std::optional<fs::path>& output) const {
  if (!output) return build_dir / "server.bin";
  return output->is_absolute() ? *output : build_dir / *output;
}

std::optional<fs::path> local_functions_checkout() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // Two parents up drops the file name and its directory: /opt/b/bin/tool gives /opt/b.
  const fs::path script = exe.parent_path().parent_path() / "share" / "brisendal" / "functions" / "cli.js";
  // The link itself is checked, not its target, so a dangling link also counts.
  if (!fs::exists(fs::symlink_status(script, ec))) return std::nullopt;
  return script;
}

common::process::Command functions_build_command(const fs::path& project,
                                                 const std::optional<fs::path>& checkout) {
  common::process::Command command;
  if (checkout) {
    command.program = "node";
    command.args = {checkout->string()};
  } else {
    command.program = "npx";
    command.args = {"@brisendal-labs/functions"};
  }
  for (const char* a : {"build", "--dir", "functions", "--output", ".brisendal", "--production"})
    command.args.emplace_back(a);
  // The relative --dir and --output values resolve against this directory.
  command.cwd = project;
  command.input = common::process::Input::Empty;
  command.outputs = common::process::Outputs::Capture;
  return command;
}

std::string kilobytes(std::uintmax_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1024.0);
}

}  // namespace brisendal::commands::build
