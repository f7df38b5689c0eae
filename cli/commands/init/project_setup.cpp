/*
 * Sets a SvelteKit project up on disk: package.json entries, the adapter, the Vite plugin, an
 * example functions directory and finally the installs. setup_brisendal_runtime runs the steps in
 * that order and stops at the first error, with earlier steps left in place. Configuration that
 * cannot be edited automatically is no error: the user gets instructions and the setup goes on.
 * Package.json is read in two ways, as a checked view for questions about the project and as a
 * whole document for writing back.
 */
#include "cli/commands/init/project_setup.hpp"

#include <cstdio>
#include <string_view>
#include <system_error>

#include "cli/commands/init/config_edits.hpp"
#include "cli/commands/init/templates.hpp"
#include "cli/commands/text_file.hpp"
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "platform/storage/key.hpp"

namespace brisendal::commands::init {
namespace {

namespace fs = std::filesystem;
using common::ErrorValue;
using common::Json;

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A path that cannot be examined counts as absent, since exists() gives false on an error. Links
// are followed, so a dangling one is absent too.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Nests the cause in the message's error, so the caller can show both what failed and why.
common::Unexpected<ErrorValue> fail(std::string message, std::string cause) {
  return common::Err(ErrorValue(std::move(message), ErrorValue(std::move(cause))));
}

common::Unexpected<ErrorValue> fail(std::string message, const std::error_code& ec) {
  return fail(std::move(message), common::os_error_text(ec));
}

// Reads and parses package.json as a document that is written back: integers beyond 64 bits
// are refused rather than rounded.
common::Result<Json, ErrorValue> read_package_document(const fs::path& path, bool reject_duplicates) {
  auto text = read_text_file(path);
  if (!text.ok()) return common::Err(ErrorValue("Failed to read package.json", std::move(text).error()));
  common::JsonReadOptions options;
  options.reject_duplicate_keys = reject_duplicates;
  options.reject_oversized_integers = true;
  auto doc = common::parse_json(*text, options);
  if (!doc.ok()) return fail("Failed to parse package.json", doc.error().to_string());
  return std::move(doc).value();
}

// Sets `key` of `section` (made an object first when it is not one) in place or at the end.
void set_entry(Json& package, const char* section, const char* key, const char* value, bool keep_existing) {
  Json& s = package[section];
  // Covers a section that is missing, null or of another type; what a non-object section held is
  // dropped.
  if (!s.is_object()) s = Json::object();
  // Keeps a value the user may have changed. Without the flag an existing value is overwritten.
  if (keep_existing && s.contains(key)) return;
  s[key] = value;
}

SetupResult write_text(const fs::path& path, std::string_view text, const char* message) {
  auto written = common::write_file_atomically(path, text);
  if (!written.ok()) return fail(message, written.error());
  return {};
}

}  // namespace

common::Result<PackageJson, ErrorValue> read_package_json(const fs::path& path) {
  // Duplicate keys are refused here because they would make the answer about a dependency
  // ambiguous.
  auto doc = read_package_document(path, true);
  if (!doc.ok()) return common::Err(std::move(doc).error());
  if (!doc->is_object()) return fail("Failed to parse package.json", "expected an object at the top level");
  PackageJson view;
  for (auto& [key, value] : doc->items()) {
    if (key == "name") {
      // A null name or section is treated as if the key were absent, while another wrong type is
      // an error.
      if (value.is_null()) continue;
      if (!value.is_string()) return fail("Failed to parse package.json", "invalid type for \"name\": expected a string");
      view.name = value.get<std::string>();
    } else if (key == "scripts" || key == "devDependencies" || key == "dependencies") {
      if (value.is_null()) continue;
      if (!value.is_object())
        return fail("Failed to parse package.json", "invalid type for \"" + key + "\": expected an object");
      auto& slot = key == "scripts" ? view.scripts : key == "devDependencies" ? view.dev_dependencies : view.dependencies;
      slot = value;
    } else {
      // Keys without a rule here are carried along unchecked, so an unusual value in one of them
      // does not stop the detection.
      view.other[key] = value;
    }
  }
  return view;
}

common::Result<bool, ErrorValue> detect_sveltekit(const fs::path& package_json) {
  auto view = read_package_json(package_json);
  if (!view.ok()) return common::Err(std::move(view).error());
  // Either section will do, as projects list the kit in both places.
  return (view->dev_dependencies && view->dev_dependencies->contains("@sveltejs/kit")) ||
         (view->dependencies && view->dependencies->contains("@sveltejs/kit"));
}

common::Result<bool, ErrorValue> is_already_initialized(const fs::path& package_json) {
  auto view = read_package_json(package_json);
  if (!view.ok()) return common::Err(std::move(view).error());
  // Looks only in devDependencies, the section add_runtime_entries uses for the adapter. The
  // package listed under "dependencies" does not make a project count as initialized.
  return view->dev_dependencies && view->dev_dependencies->contains(std::string(kAdapterPackage));
}

// The first three scripts yield to entries of the same name, so a user's own "dev:full" survives.
// The others are overwritten: a changed "platform:kv" is reset, and a pinned version of one of the
// three packages becomes "latest".
void add_runtime_entries(Json& package) {
  set_entry(package, "scripts", "dev:full", "brisendal dev", true);
  set_entry(package, "scripts", "build:brisendal", "brisendal build", true);
  set_entry(package, "scripts", "preview:brisendal", "brisendal preview", true);
  set_entry(package, "scripts", "platform:kv", "brisendal platform kv", false);
  set_entry(package, "scripts", "platform:db", "brisendal platform db", false);
  set_entry(package, "scripts", "platform:status", "brisendal platform status", false);
  set_entry(package, "devDependencies", "@brisendal-labs/adapter-sveltekit", "latest", false);
  set_entry(package, "devDependencies", "@brisendal-labs/vite-plugin", "latest", false);
  set_entry(package, "dependencies", "@brisendal-labs/platform", "latest", false);
}

SetupResult update_package_json(const fs::path& path) {
  // Duplicate keys do not fail this read, unlike the one for detection. With `force` and a
  // svelte.config.js present, this is the first time the setup reads package.json.
  auto doc = read_package_document(path, false);
  if (!doc.ok()) return common::Err(std::move(doc).error());
  // Must come before the entries are set, which index the document by key and so need an object.
  if (!doc->is_object()) return fail("Failed to update package.json", "its top level is not an object");
  add_runtime_entries(*doc);
  auto written = common::write_json_file(path, *doc);
  if (!written.ok()) return fail("Failed to write updated package.json", written.error());
  return {};
}

SetupResult update_svelte_config(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return common::Err(ErrorValue("Failed to read svelte.config.js", std::move(text).error()));
  auto edit = adapter_edit(*text, "svelte.config.js");
  for (const auto& line : edit.lines) say(line);
  // No new text means the file is already configured or needs manual work. The lines printed above
  // say which, and both count as success.
  if (!edit.text) return {};
  return write_text(path, *edit.text, "Failed to write updated svelte.config.js");
}

SetupResult update_vite_config(const fs::path& path, bool typescript) {
  // Reads the file again rather than taking a text from the caller, because the adapter step may
  // have rewritten this same file just before.
  auto text = read_text_file(path);
  if (!text.ok()) return common::Err(ErrorValue("Failed to read vite.config", std::move(text).error()));
  auto edit = vite_config_edit(*text, typescript);
  for (const auto& line : edit.lines) say(line);
  if (!edit.text) return {};
  return write_text(path, *edit.text, "Failed to write updated vite.config");
}

SetupResult create_vite_config(const fs::path& path) {
  return write_text(path, kViteConfigTemplate, "Failed to create vite.config.ts");
}

std::string detect_package_manager(const fs::path& project) {
  // The lock file shows which tool the project uses. With both files present pnpm wins, and
  // without either the answer is npm.
  if (present(project / "pnpm-lock.yaml")) return "pnpm";
  if (present(project / "yarn.lock")) return "yarn";
  return "npm";
}

SetupResult setup_functions_directory(const fs::path& project, const std::string& package_manager) {
  const fs::path functions = project / "functions";
  std::error_code ec;
  // Whatever is at this path ends the step, even a file or a dangling link, because symlink_status
  // looks at the entry itself. An existing directory is neither checked nor completed.
  if (fs::exists(fs::symlink_status(functions, ec))) {
    say("   ✓ Functions directory already exists");
    return {};
  }
  // Creates "functions" as well as "src", so the later writes and the install find their
  // directories.
  fs::create_directories(functions / "src", ec);
  if (ec) return fail("Failed to create functions/src directory", ec);
  say("   ✓ Created functions directory");

  Json package = Json::object();
  package["name"] = "functions";
  package["version"] = "1.0.0";
  package["private"] = true;
  package["type"] = "module";
  package["scripts"] = Json::object();
  package["scripts"]["dev"] = "@brisendal-labs/functions dev";
  package["scripts"]["build"] = "@brisendal-labs/functions build";
  package["dependencies"] = Json::object();
  // Has to be written before the install: the package manager runs in this directory and records
  // the new dependency in this file.
  auto written = common::write_json_file(functions / "package.json", package);
  if (!written.ok()) return fail("Failed to write functions/package.json", written.error());
  say("   ✓ Created functions/package.json");

  say("   📥 Installing @brisendal-labs/functions...");
  common::process::Command install;
  install.program = package_manager;
  if (package_manager == "npm") {
    // npm takes `install` with a package name, while the other two managers add a package with
    // `add`.
    install.args = {"install", std::string(kFunctionsPackage), "--save"};
  } else {
    install.args = {"add", std::string(kFunctionsPackage)};
  }
  install.cwd = functions;
  auto ran = common::process::run(install);
  // A package manager that cannot be run is an error and ends the setup.
  if (!ran.ok()) return fail("Failed to run " + package_manager + " in functions directory", ran.error().to_string());
  // A failed install is only a warning, for instance without a network: the example function is
  // still written and the user learns how to install later. The error output is converted because
  // a child process may emit bytes that are not UTF-8.
  if (!ran->status.success()) {
    say("   ⚠️  Failed to install @brisendal-labs/functions: " + platform::storage::lossy_utf8(ran->err));
    say("   💡 You can install it manually later with: " + package_manager + " add @brisendal-labs/functions");
  } else {
    say("   ✓ Installed @brisendal-labs/functions");
  }

  if (auto r = write_text(functions / "src" / "hello.js", kHelloFunction, "Failed to write functions/src/hello.js"); !r.ok())
    return r;
  say("   ✓ Created example function at functions/src/hello.js → /api/hello");
  return {};
}

SetupResult install_dependencies(const fs::path& project) {
  // Detects the manager from the project's lock files, as the functions step does, so both
  // installs use the same tool.
  const std::string pm = detect_package_manager(project);
  say("   Using " + pm + " to install dependencies...");
  common::process::Command install;
  install.program = pm;
  install.args = {"install"};
  install.cwd = project;
  auto ran = common::process::run(install);
  if (!ran.ok()) return fail("Failed to run " + pm, ran.error().to_string());
  // Unlike in the functions step, a failed install is an error here, so the completion message is
  // not printed.
  if (!ran->status.success())
    return common::Err(ErrorValue("Failed to install dependencies: " + platform::storage::lossy_utf8(ran->err)));
  return {};
}

SetupResult setup_brisendal_runtime(const fs::path& project, bool skip_install, bool force) {
  const fs::path package_json = project / "package.json";
  const fs::path svelte_config = project / "svelte.config.js";
  const bool has_svelte_config = present(svelte_config);
  // Without a svelte.config.js the dependencies decide. The question is asked here as well as in
  // the command, since a freshly generated project arrives without having been checked.
  if (!has_svelte_config) {
    auto kit = detect_sveltekit(package_json);
    if (!kit.ok()) return common::Err(std::move(kit).error());
    if (!*kit) {
      say("⚠️  This doesn't appear to be a SvelteKit project.");
      say("🚧 Support for other frameworks coming soon!");
      return {};
    }
  }
  say("🎉 SvelteKit project detected!");
  // `force` skips only this question. The steps below can run again because they recognise their
  // own results: the configuration edits report a file that already names the package, and an
  // existing functions directory is left alone.
  if (!force) {
    auto done = is_already_initialized(package_json);
    if (!done.ok()) return common::Err(std::move(done).error());
    if (*done) {
      say("✅ Project is already configured for Brisendal Runtime.");
      say("   Use --force to reconfigure.");
      return {};
    }
  }

  say("📦 Updating package.json...");
  // Comes before the installs so that they pick up the new entries.
  if (auto r = update_package_json(package_json); !r.ok()) return r;

  const fs::path vite_ts = project / "vite.config.ts";
  const fs::path vite_js = project / "vite.config.js";
  const bool has_ts = present(vite_ts);
  // The TypeScript file wins when both exist; vite.config.js is then neither read nor changed.
  const bool has_js = !has_ts && present(vite_js);
  if (has_svelte_config) {
    say("⚙️  Updating svelte.config.js...");
    if (auto r = update_svelte_config(svelte_config); !r.ok()) return r;
  } else {
    // The current generator sets the adapter in the Vite configuration; a svelte.config.js
    // written beside it would be ignored.
    std::optional<std::string> vite_text;
    if (has_ts || has_js) {
      auto t = read_text_file(has_ts ? vite_ts : vite_js);
      if (!t.ok()) return common::Err(ErrorValue("Failed to read vite.config", std::move(t).error()));
      vite_text = std::move(t).value();
    }
    // Without a Vite configuration, or with one that names no adapter, the setup falls to the
    // other branch and writes a svelte.config.js.
    if (vite_text && vite_config_sets_adapter(*vite_text)) {
      const std::string name = has_ts ? "vite.config.ts" : "vite.config.js";
      say("⚙️  Updating the adapter in " + name + "...");
      auto edit = adapter_edit(*vite_text, name);
      for (const auto& line : edit.lines) say(line);
      // After this write `vite_text` is out of date. The plugin step below must work from the
      // file, or it would undo the adapter edit.
      if (edit.text) {
        if (auto r = write_text(has_ts ? vite_ts : vite_js, *edit.text, "Failed to write updated vite.config"); !r.ok())
          return r;
      }
    } else {
      say("📝 Creating svelte.config.js...");
      if (auto r = write_text(svelte_config, kSvelteConfigTemplate, "Failed to create svelte.config.js"); !r.ok())
        return r;
    }
  }

  // Runs for both layouts. A project that sets its adapter in the Vite configuration thus has that
  // file edited twice, first for the adapter and then for the plugin.
  if (has_ts) {
    say("⚙️  Updating vite.config.ts...");
    if (auto r = update_vite_config(vite_ts, true); !r.ok()) return r;
  } else if (has_js) {
    say("⚙️  Updating vite.config.js...");
    if (auto r = update_vite_config(vite_js, false); !r.ok()) return r;
  } else {
    say("📝 Creating vite.config.ts...");
    if (auto r = create_vite_config(vite_ts); !r.ok()) return r;
  }

  say("📂 Setting up functions directory...");
  // The manager is detected in the project and passed on, because the new functions directory has
  // no lock file of its own.
  if (auto r = setup_functions_directory(project, detect_package_manager(project)); !r.ok()) return r;

  // The flag governs only the project's own install; the functions step above has already run its
  // install by now.
  if (skip_install) {
    say("⏭️  Skipping dependency installation (--skip-install flag)");
  } else {
    say("📥 Installing dependencies...");
    if (auto r = install_dependencies(project); !r.ok()) return r;
  }

  say("");
  say("✨ Brisendal Runtime initialization complete!");
  say("");
  say("📚 Next steps:");
  say("   1. Run 'brisendal dev' to start the development server with platform services");
  say("   2. Run 'brisendal build' to build for production");
  say("   3. Run 'brisendal preview' to preview the production build");
  say("   4. Check out the example function at /functions/src/hello.js");
  say("");
  say(std::string("💡 Check out the documentation at ") + std::string(kDocumentationUrl));
  return {};
}

}  // namespace brisendal::commands::init
