/*
 * Turns the process arguments into a typed command record, or into the text and status to end
 * with. A CLI11 description is built whose options write raw text into one shared target struct;
 * values are checked during the parse and converted only after it succeeds. Flags that were given
 * a value are refused before the parser runs, parser exceptions become help, version or usage
 * text, and the help subcommands are answered before a command is chosen.
 */
#include "cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/arg_kinds.hpp"
#include "cli/help_format.hpp"

namespace brisendal {

const char* const kVersion = BRISENDAL_VERSION;

namespace detail {

using arg_kinds::Kind;

// One argument kept as its text until the parse ends; converted to its kind afterwards.
struct TextArg {
  // Starts out as the default, if there is one, and is overwritten when the argument is given;
  // given() tells a typed "3001" from an untouched default of the same text.
  std::string text;
  CLI::Option* option = nullptr;
  bool given() const { return option != nullptr && option->count() > 0; }
};

// The App and Option pointers are owned by the CLI11 tree, which in turn holds references to the
// texts and name vectors here. The struct must therefore stay at one address from the description
// until the results are read.
struct ParseTarget {
  CLI::App* top = nullptr;
  CLI::App* dev = nullptr;
  CLI::App* build = nullptr;
  CLI::App* preview = nullptr;
  CLI::App* deploy = nullptr;
  CLI::App* init = nullptr;
  CLI::App* platform = nullptr;
  CLI::App* update = nullptr;
  CLI::App* status = nullptr;
  CLI::App* kv = nullptr;
  CLI::App* db = nullptr;
  // The "help" subcommands of the top level and of "platform", with the names they were given.
  CLI::App* top_help = nullptr;
  CLI::App* platform_help = nullptr;
  std::vector<std::string> top_help_names;
  std::vector<std::string> platform_help_names;

  TextArg dev_port{"3001"}, dev_tenant, dev_path{"."};
  CLI::Option* dev_open = nullptr;
  TextArg build_adapter, build_snapshot_output, build_path{"."};
  CLI::Option* build_check = nullptr;
  CLI::Option* build_snapshot = nullptr;
  TextArg preview_port{"3000"}, preview_snapshot_path, preview_build_dir{".brisendal"},
      preview_memory_limit, preview_timeout, preview_max_rps;
  CLI::Option* preview_snapshot = nullptr;
  CLI::Option* preview_production_mode = nullptr;
  TextArg deploy_environment;
  CLI::Option* deploy_dry_run = nullptr;
  TextArg init_path{"."};
  CLI::Option* init_skip_install = nullptr;
  CLI::Option* init_force = nullptr;
  TextArg kv_namespace, kv_url{"http://localhost:3001"};
  TextArg db_collection, db_url{"http://localhost:3001"};
};

namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Binds arg.text by reference and checks each value while parsing. arg_kinds::check returns an
// empty string for acceptable text, which is also how CLI11 reads success from a validator; other
// text becomes the parse error's message.
CLI::Option* add_value(CLI::App& app, const std::string& names, TextArg& arg, Kind kind,
                       const std::string& value_name, const std::string& help) {
  const bool has_default = !arg.text.empty() || kind == Kind::String;
  arg.option = app.add_option(names, arg.text, help);
  arg.option->type_name(value_name)
      ->check([kind](const std::string& text) { return arg_kinds::check(kind, text); });
  // default_str records only the text to display; the value itself already sits in arg.text.
  if (has_default && !arg.text.empty()) arg.option->default_str(arg.text);
  return arg.option;
}

// The Throw policy makes a switch repeated at one level a parse error. "-q dev -q" still passes,
// because the two belong to different levels.
CLI::Option* add_switch(CLI::App& app, const std::string& names, const std::string& help) {
  return app.add_flag(names, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

// "-q" and "--debug" are accepted at every level; each level has its own copy of the two.
void add_global_flags(CLI::App& app) {
  add_switch(app, "-q,--quiet", "Suppress output");
  add_switch(app, "--debug", "Enable debug logging");
}

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& about) {
  CLI::App* app = parent.add_subcommand(name, about);
  add_global_flags(*app);
  return app;
}

// The positional is a vector, so "help platform kv" collects both words for help_command to walk.
CLI::App* add_help_command(CLI::App& parent, std::vector<std::string>& names) {
  CLI::App* help = parent.add_subcommand("help", kHelpAbout);
  help->add_option("COMMAND", names, "Print help for the subcommand(s)")->type_name("COMMAND");
  return help;
}

bool given(const CLI::Option* option) { return option != nullptr && option->count() > 0; }

std::optional<std::string> optional_text(const TextArg& arg) {
  if (!arg.given()) return std::nullopt;
  return arg.text;
}

std::optional<std::filesystem::path> optional_path(const TextArg& arg) {
  if (!arg.given()) return std::nullopt;
  return std::filesystem::path(arg.text);
}

// The kind must be the one the option was registered with. to_number turns refused text into zero,
// so "+512", accepted under Size, would come out as 0 under U64.
template <class T>
std::optional<T> optional_number(const TextArg& arg, Kind kind) {
  if (!arg.given()) return std::nullopt;
  return arg_kinds::to_number<T>(kind, arg.text);
}

// The deepest subcommand the parse reached (the top level when none).
const CLI::App* deepest(const CLI::App& top) {
  const CLI::App* app = &top;
  while (true) {
    // Without a filter, CLI11 lists only the subcommands that were parsed; at most one is allowed
    // per level, so the front one is the whole path.
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

std::string full_name(const CLI::App* app) {
  std::string name;
  // Climbs from the leaf to the root and puts each name in front: "kv", then "platform kv", then
  // "brisendal platform kv".
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    name = name.empty() ? a->get_name() : a->get_name() + " " + name;
  }
  return name;
}

std::string help_of(const CLI::App* app) {
  return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

// Looks at this level alone; an option given to a parent does not count, while a word the level
// left unrecognized does.
bool got_no_arguments(const CLI::App* app) {
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->count() > 0) return false;
  }
  return app->remaining_size() == 0;
}

// The text of a usage error: the parser's message, the usage line of the level it arose at and
// where to find more.
std::string usage_error(const CLI::App* app, const std::string& message) {
  std::string out = "error: " + message + "\n\n";
  // make_usage belongs to CLI::Formatter and not to its base class, hence the cast; with another
  // kind of formatter the usage line is left out.
  const auto* formatter = dynamic_cast<const CLI::Formatter*>(app->get_formatter().get());
  if (formatter != nullptr) out += formatter->make_usage(app, full_name(app));
  out += "\nFor more information, try '--help'.\n";
  return out;
}

// Answers "help [COMMAND...]" below `level`: the help of the named subcommand, or of `level`.
ParseExit help_command(const CLI::App* level, const std::vector<std::string>& names) {
  const CLI::App* app = level;
  // Each name is looked up among the children of the one before it, so the order of the words
  // matters. With no names the loop is skipped and the level's own help is shown.
  for (const std::string& name : names) {
    const CLI::App* next = nullptr;
    // The filter that accepts everything makes CLI11 list all described subcommands; without it
    // only parsed ones would appear, and the commands named after "help" were not parsed.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) {
      // The usage line is that of the starting level, even when the unknown name came after one
      // that was found.
      return {2, {}, usage_error(level, "unrecognized subcommand '" + name + "'")};
    }
    app = next;
  }
  return {0, help_of(app), {}};
}

// Gathers the long flag names of all levels into one list. A long name must not be a flag at one
// level and take a value at another, or "--name=value" would be refused at both.
void collect_flag_names(const CLI::App* app, std::vector<std::string>& names) {
  for (const CLI::Option* opt : app->get_options()) {
    // An expected maximum of zero marks a flag; options with a value expect at least one.
    if (opt->get_expected_max() != 0 || opt->get_positional()) continue;
    for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
  }
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    collect_flag_names(sub, names);
  }
}

// CLI11 takes "--flag=true" for a flag; here a flag takes no value at all. Returns the first
// argument (before a "--" terminator) that gives a flag a value.
std::optional<std::string> flag_with_value(const CLI::App& top, const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  collect_flag_names(&top, flags);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    const auto eq = arg.find('=');
    // Only long forms with "=" matter: "--open=true" is cut to "--open" and found in the list,
    // while "--port=80" gives "--port", which is not a flag and is left to the parser.
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
    if (std::find(flags.begin(), flags.end(), arg.substr(0, eq)) != flags.end()) return arg;
  }
  return std::nullopt;
}

// Expects a successful parse with the help subcommands already dealt with. Update is the
// fallthrough and Status the one within platform, so a new subcommand without its own branch would
// be taken for one of these.
Commands::Variant chosen_command(const ParseTarget& t) {
  if (t.dev->parsed()) {
    // Typed or default, the port goes through the same conversion, so the default text must itself
    // be a valid U16 number.
    return Commands::Dev{arg_kinds::to_number<std::uint16_t>(Kind::U16, t.dev_port.text),
                         optional_text(t.dev_tenant), given(t.dev_open), t.dev_path.text};
  }
  if (t.build->parsed()) {
    return Commands::Build{optional_text(t.build_adapter), given(t.build_check),
                           given(t.build_snapshot), optional_path(t.build_snapshot_output),
                           t.build_path.text};
  }
  if (t.preview->parsed()) {
    return Commands::Preview{arg_kinds::to_number<std::uint16_t>(Kind::U16, t.preview_port.text),
                             given(t.preview_snapshot),
                             optional_path(t.preview_snapshot_path),
                             t.preview_build_dir.text,
                             given(t.preview_production_mode),
                             optional_number<std::uint64_t>(t.preview_memory_limit, Kind::Size),
                             optional_number<std::uint64_t>(t.preview_timeout, Kind::U64),
                             optional_number<std::uint32_t>(t.preview_max_rps, Kind::U32)};
  }
  if (t.deploy->parsed()) {
    return Commands::Deploy{optional_text(t.deploy_environment), given(t.deploy_dry_run)};
  }
  if (t.init->parsed()) {
    return Commands::Init{t.init_path.text, given(t.init_skip_install), given(t.init_force)};
  }
  if (t.platform->parsed()) {
    if (t.kv->parsed()) {
      return Commands::Platform{{PlatformCommands::Kv{optional_text(t.kv_namespace), t.kv_url.text}}};
    }
    if (t.db->parsed()) {
      return Commands::Platform{
          {PlatformCommands::Db{optional_text(t.db_collection), t.db_url.text}}};
    }
    return Commands::Platform{{PlatformCommands::Status{}}};
  }
  return Commands::Update{};
}

// True when "-q" (or "--debug") was given at any level the parse went through.
bool flag_anywhere(const CLI::App* top, const std::string& name) {
  for (const CLI::App* app = top; app != nullptr;) {
    // The lookup yields null at a level without the option, and given() counts null as not given.
    if (given(app->get_option_no_throw(name))) return true;
    auto subs = app->get_subcommands();
    app = subs.empty() ? nullptr : subs.front();
  }
  return false;
}

}  // namespace
}  // namespace detail

// Stores each handle and option in t, where chosen_command later reads them. A new argument needs
// both its registration here and its use there.
CLI::App& Commands::augment_subcommands(CLI::App& app, detail::ParseTarget& t) {
  using detail::add_command;
  using detail::add_switch;
  using detail::add_value;
  using arg_kinds::Kind;

  t.dev = add_command(app, "dev", "Start development server with hot reload");
  add_value(*t.dev, "-p,--port", t.dev_port, Kind::U16, "PORT", "Port for the platform dev server");
  add_value(*t.dev, "-t,--tenant", t.dev_tenant, Kind::String, "TENANT", "Tenant ID for development");
  t.dev_open = add_switch(*t.dev, "--open", "Open browser after starting");
  add_value(*t.dev, "PATH", t.dev_path, Kind::Path, "PATH", "Project directory");

  t.build = add_command(app, "build", "Build application for production");
  add_value(*t.build, "-a,--adapter", t.build_adapter, Kind::String, "ADAPTER", "Framework adapter to use");
  t.build_check = add_switch(*t.build, "--check", "Validate build output");
  t.build_snapshot = add_switch(*t.build, "--snapshot", "Generate V8 snapshot for faster cold starts");
  add_value(*t.build, "--snapshot-output", t.build_snapshot_output, Kind::Path, "FILE",
            "Custom output name for snapshot (e.g., server.bin)");
  add_value(*t.build, "PATH", t.build_path, Kind::Path, "PATH", "Project directory");

  t.preview = add_command(app, "preview", "Preview production build locally");
  add_value(*t.preview, "-p,--port", t.preview_port, Kind::U16, "PORT", "Port for preview server");
  t.preview_snapshot =
      add_switch(*t.preview, "--snapshot", "Use V8 snapshot instead of JavaScript bundle");
  add_value(*t.preview, "--snapshot-path", t.preview_snapshot_path, Kind::Path, "FILE",
            "Path to snapshot file (defaults to .brisendal/server.bin)");
  add_value(*t.preview, "BUILD_DIR", t.preview_build_dir, Kind::Path, "BUILD_DIR", "Build directory");
  t.preview_production_mode = add_switch(*t.preview, "--production-mode",
                                         "Use production policies instead of development");
  // Size accepts a leading plus, so "--memory-limit +512" passes, while "--timeout +30" is refused
  // under U64.
  add_value(*t.preview, "--memory-limit", t.preview_memory_limit, Kind::Size, "MB",
            "Set memory limit in MB (overrides default)");
  add_value(*t.preview, "--timeout", t.preview_timeout, Kind::U64, "SECS",
            "Set request timeout in seconds (overrides default)");
  add_value(*t.preview, "--max-rps", t.preview_max_rps, Kind::U32, "RPS",
            "Set max requests per second (overrides default)");

  t.deploy = add_command(app, "deploy", "Deploy to production (placeholder)");
  add_value(*t.deploy, "-e,--environment", t.deploy_environment, Kind::String, "ENVIRONMENT",
            "Target environment");
  t.deploy_dry_run = add_switch(*t.deploy, "--dry-run", "Perform a dry run");

  t.init = add_command(app, "init", "Initialize Brisendal in an existing project");
  // Checked as String, this path may be empty but must be valid UTF-8; the Path kind used by dev
  // and build requires non-empty text and does not check its encoding.
  add_value(*t.init, "PATH", t.init_path, Kind::String, "PATH",
            "Path to the project directory (defaults to current directory)");
  t.init_skip_install = add_switch(*t.init, "--skip-install", "Skip installing dependencies");
  t.init_force = add_switch(*t.init, "--force", "Force initialization even if already initialized");

  t.platform = add_command(app, "platform", "Manage platform services");
  // A bare "platform" is an error and does not fall back to status; "help" also counts as the one
  // required subcommand.
  t.platform->require_subcommand(1);
  t.status = add_command(*t.platform, "status", "Show platform service status");
  t.kv = add_command(*t.platform, "kv", "Browse KV store interactively");
  add_value(*t.kv, "-n,--namespace", t.kv_namespace, Kind::String, "NAMESPACE", "KV namespace to browse");
  add_value(*t.kv, "--url", t.kv_url, Kind::String, "URL", "Dev server URL");
  t.db = add_command(*t.platform, "db", "Browse database collections");
  add_value(*t.db, "-c,--collection", t.db_collection, Kind::String, "COLLECTION", "Collection to browse");
  add_value(*t.db, "--url", t.db_url, Kind::String, "URL", "Dev server URL");
  t.platform_help = detail::add_help_command(*t.platform, t.platform_help_names);

  t.update = add_command(app, "update", "Update the Brisendal CLI binary to the latest or specified version");
  return app;
}

std::unique_ptr<CLI::App> Cli::command_description(detail::ParseTarget& target) {
  auto app = std::make_unique<CLI::App>(kAbout, kProgramName);
  target.top = app.get();
  // Subcommands inherit the formatter when they are created, so it has to be set before any are
  // added.
  app->formatter(help_format::make_formatter());
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
  // One is the maximum as well as the minimum. Once a subcommand is chosen, later words are no
  // longer matched against its siblings, so "help build" passes "build" on as a name.
  app->require_subcommand(1);
  detail::add_global_flags(*app);
  Commands::augment_subcommands(*app, target);
  target.top_help = detail::add_help_command(*app, target.top_help_names);
  return app;
}

std::variant<Cli, ParseExit> Cli::try_parse(const std::vector<std::string>& args) {
  // Declared before the app, and so destroyed after it, because the app's options refer into it.
  detail::ParseTarget target;
  auto app = command_description(target);
  // Usage and help show the name the program was invoked by, without its directories; the version
  // line keeps kProgramName.
  if (!args.empty()) app->name(std::filesystem::path(args.front()).filename().string());

  // Runs ahead of the parse, so "--help --open=true" ends in this error and not in help.
  if (auto arg = detail::flag_with_value(*app, args)) {
    return ParseExit{2, {}, detail::usage_error(app.get(), "unexpected value in '" + *arg +
                                                               "': a flag takes no value")};
  }

  // CLI11 takes the arguments in reverse order, without the program's own name.
  std::vector<std::string> reversed;
  // Stopping one short of rend() drops the program's name: {"brisendal", "dev", "-q"} becomes
  // {"-q", "dev"}. The size test keeps an empty list from stepping out of range.
  if (args.size() > 1) reversed.assign(args.rbegin(), args.rend() - 1);
  try {
    // The help, version and required errors all derive from ParseError, so the general handler has
    // to stay last or it would turn them into plain usage errors.
    app->parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, detail::help_of(detail::deepest(*app)), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, detail::help_of(detail::deepest(*app)), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::RequiredError& e) {
    // A bare "brisendal" or "brisendal platform" gets the full help on the error stream with
    // status 2. "brisendal -q" has an option counted at the top level and gets the short usage
    // error instead.
    const CLI::App* level = detail::deepest(*app);
    const bool wants_subcommand = level->get_require_subcommand_min() > 0;
    if (wants_subcommand && detail::got_no_arguments(level) &&
        (level != app.get() || args.size() <= 1)) {
      return ParseExit{2, {}, detail::help_of(level)};
    }
    return ParseExit{2, {}, detail::usage_error(level, e.what())};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, detail::usage_error(detail::deepest(*app), e.what())};
  }

  // Both help subcommands must be answered before chosen_command, which has no branch for them and
  // would return Update for "help" and Status for "platform help".
  if (target.top_help->parsed()) return detail::help_command(app.get(), target.top_help_names);
  if (target.platform_help->parsed()) {
    return detail::help_command(target.platform, target.platform_help_names);
  }
  Cli cli{Commands{detail::chosen_command(target)}, detail::flag_anywhere(app.get(), "--quiet"),
          detail::flag_anywhere(app.get(), "--debug")};
  return cli;
}

Cli Cli::parse(int argc, const char* const* argv) {
  // The strings are copied, so nothing in the result depends on argv.
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = try_parse(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  // A reader that went away (`brisendal --help | head -1`) leaves the status as it is.
  std::signal(SIGPIPE, SIG_IGN);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Does not return, which is why this path needs no Cli value; both streams are flushed by now.
  std::exit(exit.status);
}

}  // namespace brisendal
