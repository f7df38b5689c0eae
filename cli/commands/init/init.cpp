/*
 * Decides from the state of the target directory what init does. A missing or empty target leads
 * through the prompts to the project generator and then to the runtime setup; a directory with
 * content must have a package.json and look like a SvelteKit project before the same setup runs on
 * it. Errors travel back as values, while a declined prompt or an unsupported project is only
 * reported in a printed line. The project path computed after generation has to agree with the
 * directory create_project ran the generator in.
 */
#include "cli/commands/init/init.hpp"

#include <system_error>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "platform/storage/key.hpp"

namespace brisendal::commands::init {
namespace {

namespace fs = std::filesystem;
using common::ErrorValue;

// Flushed at once because the generator writes to the same terminal directly; a buffered line
// could appear after its output.
void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

bool counts(const std::string& name) { return !name.empty() && name[0] != '.' && name != "desktop.ini" && name != "Thumbs.db"; }

// The target without trailing separators, so "app/" is named "app" like "app".
fs::path without_trailing_separators(const fs::path& target) {
  // The filename of "app/" is empty, which would leave the project without a name. Stopping at one
  // character keeps "/" itself.
  std::string s = target.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

std::string target_name(const fs::path& target) {
  const fs::path name = without_trailing_separators(target).filename();
  if (name.empty() || name == "." || name == "..") return {};
  return platform::storage::lossy_utf8(name.string());
}

common::Result<bool, ErrorValue> is_directory_empty(const fs::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is not taken for a missing directory;
  // opening it below then fails with an error.
  if (!fs::exists(fs::symlink_status(dir, ec))) return true;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::Err(ErrorValue("Failed to read directory", ErrorValue(common::os_error_text(ec))));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::Err(ErrorValue("Failed to read directory entry", ErrorValue(common::os_error_text(ec))));
    if (counts(platform::storage::lossy_utf8(it->path().filename().string()))) return false;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop like a normal
  // end. Without this check a half-read directory would pass as empty.
  if (ec) return common::Err(ErrorValue("Failed to read directory entry", ErrorValue(common::os_error_text(ec))));
  return true;
}

common::Result<void, ErrorValue> create_project(Framework framework, const std::string& name, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) return common::Err(ErrorValue("Failed to create target directory", ErrorValue(common::os_error_text(ec))));
  }
  if (framework == Framework::NextJs) return common::Err(ErrorValue("Next.js support coming soon"));
  say("Running: npx sv create " + name);
  say("");
  // The generator makes the directory NAME where it runs: for a target named like the project it
  // runs beside the target, so the project is the target itself.
  fs::path where = target;
  // For the target "work/app" and the name "app" the generator runs in "work" and makes
  // "work/app". For the target "." and the name "site" it runs in "." and makes "./site".
  if (target_name(target) == name) {
    where = without_trailing_separators(target).parent_path();
    // A relative target of one component, such as "app", has an empty parent path, which stands
    // for the current directory.
    if (where.empty()) where = ".";
  }
  common::process::Command generator;
  generator.program = "npx";
  generator.args = {"sv", "create", name};
  generator.cwd = where;
  // The generator asks its own questions, so it needs the real input and outputs.
  generator.input = common::process::Input::Inherit;
  generator.outputs = common::process::Outputs::Inherit;
  auto ran = common::process::run(generator);
  if (!ran.ok())
    return common::Err(ErrorValue("Failed to execute project creation command", ErrorValue(ran.error().to_string())));
  if (!ran->status.success()) return common::Err(ErrorValue("Project creation failed"));
  return {};
}

CommandTask execute(InitArgs args) {
  const fs::path target(args.path);
  std::error_code ec;
  bool create = !fs::exists(target, ec);
  if (!create) {
    auto empty = is_directory_empty(target);
    if (!empty.ok()) co_return common::Err(std::move(empty).error());
    // A directory holding only names that do not count, such as ".git", is treated like a missing
    // one and leads to the offer of a new project.
    create = *empty;
  }

  if (create) {
    say("🌸 Welcome to Brisendal Runtime!");
    say("");
    say("This directory appears to be empty. Would you like to create a new project?");
    say("");
    auto yes = prompt_yes_no("Create a new project?", true);
    if (!yes.ok()) co_return common::Err(std::move(yes).error());
    if (!*yes) {
      say("Initialization cancelled.");
      co_return CommandResult{};
    }
    auto framework = select_framework();
    if (!framework.ok()) co_return common::Err(std::move(framework).error());
    auto name = get_project_name(target);
    if (!name.ok()) co_return common::Err(std::move(name).error());
    say("");
    say("🚀 Creating new SvelteKit project '" + *name + "'...");
    if (auto created = create_project(*framework, *name, target); !created.ok()) co_return created;
    // Mirrors the choice in create_project: the target itself when it carries the project's name,
    // else the directory the generator made inside it. Changing one without the other would set up
    // the wrong directory.
    const fs::path project = target_name(target) == *name ? target : target / *name;
    say("✅ Project created successfully!");
    say("");
    say("🔧 Now setting up Brisendal Runtime...");
    co_return setup_brisendal_runtime(project, args.skip_install, args.force);
  }

  if (!fs::exists(target / "package.json", ec)) {
    say("❌ No package.json found. Please run this command in a Node.js project directory.");
    co_return CommandResult{};
  }
  // A svelte.config.js is enough; package.json is parsed only without one.
  bool kit = fs::exists(target / "svelte.config.js", ec);
  if (!kit) {
    auto detected = detect_sveltekit(target / "package.json");
    if (!detected.ok()) co_return common::Err(std::move(detected).error());
    kit = *detected;
  }
  if (kit) co_return setup_brisendal_runtime(target, args.skip_install, args.force);
  say("⚠️  This doesn't appear to be a SvelteKit project.");
  say("🚧 Support for other frameworks coming soon!");
  co_return CommandResult{};
}

}  // namespace brisendal::commands::init
