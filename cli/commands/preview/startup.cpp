/*
 * Checks that a build can be served before anything is started, and loads its manifest. The check
 * only tests the files and returns their paths; the manifest's content is read afterwards by a
 * separate coroutine from the path it is given. Failures come back as error values carrying
 * finished, styled text for the terminal, so a caller can print them as they are.
 */
#include "cli/commands/preview/startup.hpp"

#include <optional>
#include <string>

#include "cli/commands/preview/console.hpp"
#include "cli/commands/preview/files.hpp"
#include "common/async/blocking_pool.hpp"

namespace brisendal::commands::preview {

namespace {

namespace fs = std::filesystem;
using common::ErrorValue;

// A build directory, bundle or snapshot that is there but cannot be read: the path, the reason,
// and what to do about it.
ErrorValue unreadable(std::string_view what, const fs::path& path, const std::string& why, std::string_view rebuild) {
  // The reason arrives as text, so the error numbers are searched for in it: 13 is EACCES and 1 is
  // EPERM. The closing bracket matters, as without it "(os error 1" would also match error 17.
  const bool permission = why.find("(os error 13)") != std::string::npos || why.find("(os error 1)") != std::string::npos;
  std::string text = std::string(ERROR.text()) + " Cannot read the " + std::string(what) + ": " +
                     console::style(display_path(path)).red().bold().str() + "\n" +
                     console::style("  Error:").red().bold().str() + "\n" + why + "\n";
  // Rebuilding does not grant access, so a permission problem replaces the rebuild advice.
  if (permission)
    text += "Give the user running the preview permission to read it, or run the preview as its owner.";
  else
    text += std::string(rebuild);
  return ErrorValue(std::move(text));
}

}  // namespace

fs::path snapshot_file(const PreviewArgs& args) {
  if (!args.snapshot_path) return args.build_dir / "server.bin";
  // With the build directory "dist", "snaps/a.bin" becomes "dist/snaps/a.bin", while "/tmp/a.bin"
  // is used as given.
  if (args.snapshot_path->is_absolute()) return *args.snapshot_path;
  return args.build_dir / *args.snapshot_path;
}

// Stops at the first problem, so the user gets one message with one remedy. The directory and the
// bundle each get two tests, one for being unreadable and one for being absent, because the advice
// differs.
common::Result<BuildPaths, ErrorValue> check_build(const PreviewArgs& args) {
  if (auto why = unreadable_directory(args.build_dir))
    return common::Err(unreadable("build directory", args.build_dir, *why,
                                  "Run 'brisendal build' first to create a production build."));
  if (!path_present(args.build_dir)) {
    return common::Err(ErrorValue(std::string(ERROR.text()) + " Build directory not found: " +
                                  console::style(display_path(args.build_dir)).red().bold().str() + "\n" +
                                  console::style("  Hint:").yellow().str() +
                                  "\nRun 'brisendal build' first to create a production build."));
  }
  BuildPaths paths;
  paths.manifest = args.build_dir / "manifest.json";
  // Only the file of the chosen mode is tested: snapshot mode does not ask for server.js, and the
  // normal mode ignores a missing snapshot.
  if (args.snapshot) {
    paths.bundle = snapshot_file(args);
    if (auto why = unreadable_file(paths.bundle))
      return common::Err(unreadable("snapshot file", paths.bundle, *why,
                                    "Run 'brisendal build --snapshot' to create a V8 snapshot."));
    if (!path_present(paths.bundle)) {
      return common::Err(ErrorValue(std::string(ERROR.text()) + " Snapshot file not found: " +
                                    console::style(display_path(paths.bundle)).red().bold().str() + "\n" +
                                    console::style("  Hint:").yellow().str() +
                                    "\nRun 'brisendal build --snapshot' to create a V8 snapshot."));
    }
  } else {
    paths.bundle = args.build_dir / "server.js";
    if (auto why = unreadable_file(paths.bundle))
      return common::Err(unreadable("server bundle", paths.bundle, *why,
                                    "Run 'brisendal build' again to regenerate the bundle."));
    if (!path_present(paths.bundle)) {
      return common::Err(ErrorValue(std::string(ERROR.text()) + " Missing server.js bundle in build directory\n" +
                                    console::style("  Error:").red().bold().str() +
                                    "\nThe build appears to be incomplete.\nRun 'brisendal build' again to "
                                    "regenerate the bundle."));
    }
  }
  // Tested last although its path was set first: when the bundle and the manifest are both
  // missing, the bundle is reported.
  if (!path_present(paths.manifest)) {
    return common::Err(ErrorValue(std::string(ERROR.text()) + " Missing manifest.json in build directory\n" +
                                  console::style("  Error:").red().bold().str() +
                                  "\nThis doesn't appear to be a valid Brisendal build.\nRun 'brisendal build' "
                                  "to create a proper production build."));
  }
  return paths;
}

// The path is taken by value because the coroutine outlives the call expression, and a reference
// could dangle once it suspends. Only the file read goes to the blocking pool; parsing happens
// after the coroutine resumes.
common::async::Task<common::Result<site::manifest::Manifest, ErrorValue>> read_manifest_file(
    fs::path path) {
  // A named job: g++ 12 may destroy a lambda temporary inside co_await twice.
  auto job = [path] { return read_utf8_file(path); };
  // Empty until one branch of the try fills it, which spares inventing a placeholder result before
  // the read has finished.
  std::optional<common::Result<std::string, std::string>> read;
  try {
    read.emplace(co_await common::async::spawn_blocking(std::move(job)));
  } catch (const std::exception&) {
    // A job that throws is turned into an ordinary read error, so it takes the same path as a file
    // that cannot be read and ends as the cause under "Failed to read manifest.json".
    read.emplace(common::Err(std::string("background task failed")));
  }
  auto& text = *read;
  if (!text) co_return common::Err(ErrorValue("Failed to read manifest.json", ErrorValue(std::move(text).error())));
  auto manifest = site::manifest::read_manifest(*text);
  if (!manifest) {
    // The parser's own error is kept as the cause, so the detail of what was wrong stays available
    // below the general message.
    co_return common::Err(
        ErrorValue("Failed to parse manifest.json - invalid format", ErrorValue(manifest.error().to_string())));
  }
  co_return std::move(manifest).value();
}

}  // namespace brisendal::commands::preview
