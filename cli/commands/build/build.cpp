#include "cli/commands/build/build.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/commands/build/build_layout.hpp"
#include "cli/commands/build/functions_merge.hpp"
#include "cli/commands/text_file.hpp"
#include "cli/console/style.hpp"
#include "common/process.hpp"
#include "platform/storage/key.hpp"
#include "runtime/isolate/snapshot.hpp"

namespace brisendal::commands::build {
namespace {

namespace fs = std::filesystem;
using common::ErrorValue;
using console::style;

// The command's own lines on standard output, none of them under --quiet. Each is flushed at
// once: a child that inherits the terminal writes after them.
class Lines {
 public:
  explicit Lines(bool quiet) : quiet_(quiet) {}

  void line(std::string_view text) const { raw(std::string(text) + "\n"); }
  // An empty line, then the text.
  void after_blank(std::string_view text) const { raw("\n" + std::string(text) + "\n"); }
  void raw(std::string_view bytes) const {
    if (quiet_) return;
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }

 private:
  bool quiet_;
};

std::string red(std::string text) { return style(std::move(text)).red().str(); }
std::string yellow(std::string text) { return style(std::move(text)).yellow().str(); }
std::string green(std::string text) { return style(std::move(text)).green().str(); }

std::string shown(const fs::path& p) { return platform::storage::lossy_utf8(p.string()); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The framework's own build, when package.json names one. Returns why it did not succeed when
// it was started and failed or could not start; a build that was never attempted is no failure
// here (the missing build directory says enough).
std::optional<ErrorValue> framework_build(const BuildLayout& layout, const Lines& out) {
  out.after_blank(yellow("No .brisendal directory found. Attempting framework build..."));
  if (!present(layout.package_json)) {
    out.line("  " + yellow("No package.json found; skipping framework build attempt"));
    return std::nullopt;
  }
  auto package = read_text_file(layout.package_json);
  if (!package.ok()) return std::nullopt;
  if (package->find("\"build\"") == std::string::npos) {
    out.line("  " + yellow("No build script in package.json; run your framework build manually (e.g. npm run build)"));
    return std::nullopt;
  }
  out.line("  Running npm run build (detected)");
  common::process::Command npm;
  npm.program = "npm";
  npm.args = {"run", "build"};
  npm.cwd = layout.project;
  npm.input = common::process::Input::Inherit;  // the framework's build may ask the terminal
  npm.outputs = common::process::Outputs::Inherit;
  auto ran = common::process::run(npm);
  if (!ran.ok()) {
    const std::string why = ran.error().to_string();
    out.line("  " + red("Failed to invoke build script: " + why));
    return ErrorValue("The framework build (npm run build) could not be started", ErrorValue(why));
  }
  if (!ran->status.success()) {
    const std::string status = ran->status.to_string();
    out.line("  " + red("Framework build script exited with status " + status));
    return ErrorValue("The framework build (npm run build) failed", ErrorValue(status));
  }
  out.line("  Framework build completed.");
  return std::nullopt;
}

// The end of a run whose build fell short: the first shortfall is the cause.
CommandResult build_failed(ErrorValue cause) {
  return common::Err(ErrorValue("Failed to build application", std::move(cause)));
}

}  // namespace

CommandTask run(BuildArgs args) {
  const BuildLayout layout(args.path);
  const Lines out(args.quiet);
  // The first step that ran and failed, or an output that is missing. The steps go on as far as
  // they can; the command then fails instead of reporting a build that did not happen.
  std::optional<ErrorValue> shortfall;
  auto note = [&shortfall](ErrorValue e) {
    if (!shortfall) shortfall = std::move(e);
  };

  out.line("📦 Building application...");
  out.line("  Path: " + shown(args.path));
  if (args.adapter) out.line("  Adapter: " + *args.adapter);
  out.line(std::string("  Validation: ") + (args.check ? "enabled" : "disabled"));
  if (args.snapshot) out.line("  V8 Snapshot: enabled");

  if (!present(layout.build_dir)) {
    if (auto failed = framework_build(layout, out)) note(std::move(*failed));
    if (!present(layout.build_dir)) {
      out.line("  " + red("Still no .brisendal directory after build attempt."));
      note(ErrorValue("No .brisendal build directory was produced"));
      co_return build_failed(std::move(*shortfall));
    }
  }

  if (is_dir(layout.functions_dir)) {
    out.after_blank("🔧 Building edge functions...");
    const auto command = functions_build_command(layout.project, local_functions_checkout());
    auto ran = common::process::run(command);
    if (!ran.ok()) {
      co_return common::Err(
          ErrorValue("Failed to execute functions build command", ErrorValue(ran.error().to_string())));
    }
    if (!ran->status.success()) {
      out.raw(red("Failed to build functions: " + platform::storage::lossy_utf8(ran->err)) + "\n");
      note(ErrorValue("The functions build failed", ErrorValue(ran->status.to_string())));
    } else {
      out.raw(ran->out);
      if (present(layout.functions_manifest) && present(layout.main_manifest)) {
        auto merged = merge_functions_manifest(layout.main_manifest, layout.functions_manifest);
        if (!merged.ok()) co_return common::Err(std::move(merged).error());
        if (*merged == MergeOutcome::Merged) out.line("  ✅ Functions integrated into manifest");
      }
    }
  }

  if (!present(layout.server_bundle)) {
    out.after_blank(red("No server.js bundle found in .brisendal directory."));
    out.line("Make sure your adapter is configured correctly (svelte.config.js uses @brisendal-labs/adapter-sveltekit).");
    out.line("If you just added the adapter, run 'npm run build' first.");
    note(ErrorValue("No server.js bundle in the .brisendal directory"));
    co_return build_failed(std::move(*shortfall));
  }

  if (args.snapshot) {
    out.after_blank("🚀 Creating V8 snapshot for faster cold starts...");
    const fs::path snapshot_file = layout.snapshot_file(args.snapshot_output);
    // Arguments of the awaited calls are named values, never temporaries of the co_await.
    runtime::snapshot::SnapshotConfig config;
    config.include_web_apis = true;
    config.include_platform_apis = false;
    config.compression_level = 6;
    fs::path bundle = layout.server_bundle;
    auto bytes = co_await runtime::snapshot::create_snapshot_from_file(std::move(bundle), config);
    if (!bytes.ok()) co_return common::Err(ErrorValue("Failed to create V8 snapshot", std::move(bytes).error()));
    const std::size_t size = bytes->size();
    fs::path target = snapshot_file;
    auto saved = co_await runtime::snapshot::save_snapshot(std::move(bytes).value(), std::move(target));
    if (!saved.ok()) co_return common::Err(ErrorValue("Failed to save snapshot", std::move(saved).error()));
    out.line("  ✅ V8 snapshot created: " + shown(snapshot_file));
    out.line("  📊 Size: " + kilobytes(size) + " KB");
    out.after_blank(green("V8 snapshot will provide 5-10x faster cold starts!"));
  }

  if (args.check) {
    out.after_blank("🔍 Validating build output...");
    out.line(present(layout.main_manifest) ? "  ✅ manifest.json found" : "  ⚠️  No manifest.json found");
    if (is_dir(layout.static_dir)) out.line("  ✅ static/ directory found");
    if (args.snapshot && present(layout.snapshot_file(args.snapshot_output))) out.line("  ✅ V8 snapshot found");
  }

  if (shortfall) co_return build_failed(std::move(*shortfall));
  out.after_blank("✨ Build complete!");
  out.line("Run 'brisendal preview' to test your production build.");
  co_return CommandResult{};
}

}  // namespace brisendal::commands::build
