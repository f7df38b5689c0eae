// The command line: defaults, values, global flags at every level, and the refusals with their
// exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/arg_kinds.hpp"
#include "cli/cli.hpp"

namespace brisendal {
namespace {

// Command lines in the CliParse tests all pass through here. The program path goes in front as the
// first argument, so a test lists only what follows it. The result is a Cli or a ParseExit, and
// the next two helpers each demand one of them. `args` is a copy, so the insertion never touches a
// case table.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/brisendal");
  return Cli::try_parse(args);
}

// Unwraps an accepted line. A refusal is recorded as a non-fatal failure and an Update command is
// returned so that the calling test can run on; the ASSERT macros need a void function and cannot
// be used here.
Cli parsed(std::vector<std::string> args) {
  auto outcome = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "refused (" << exit->status << "): " << exit->err;
    return Cli{Commands{Commands::Update{}}};
  }
  return std::get<Cli>(std::move(outcome));
}

// The mirror of parsed(): an accepted line fails the test. Help and version requests also arrive
// as a ParseExit, with status 0, so callers must check the status to tell them from errors.
ParseExit refused(std::vector<std::string> args) {
  auto outcome = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << "accepted";
  return {};
}

// Returns a copy because many callers pass the temporary from parsed(), which is gone at the end
// of the statement; a pointer into it would dangle. If another command was chosen the test fails
// and a default T comes back, so T must be default constructible.
template <class T>
T variant_of(const Cli& cli) {
  const auto* v = std::get_if<T>(&cli.command.command);
  if (v == nullptr) {
    ADD_FAILURE() << "another command was chosen";
    return T{};
  }
  return *v;
}

TEST(CliParse, PreviewDefaults) {
  Cli cli = parsed({"preview"});
  auto p = variant_of<Commands::Preview>(cli);
  EXPECT_EQ(p.port, 3000);
  EXPECT_EQ(p.build_dir, ".brisendal");
  EXPECT_FALSE(p.snapshot);
  EXPECT_FALSE(p.production_mode);
  EXPECT_FALSE(p.snapshot_path);
  EXPECT_FALSE(p.memory_limit);
  EXPECT_FALSE(p.timeout);
  EXPECT_FALSE(p.max_rps);
  EXPECT_FALSE(cli.quiet);
  EXPECT_FALSE(cli.debug);
}

TEST(CliParse, PreviewValues) {
  // Mixes the accepted spellings: a positional before the options, a value as its own argument or
  // joined with `=`, and a plus sign on the memory limit (+5 is read as 5). The timeout and
  // request rate are the largest 64-bit and 32-bit unsigned values; one more is refused in
  // RefusedLines.
  Cli cli = parsed({"preview", "dist", "-p", "8080", "--snapshot", "--snapshot-path", "x.bin",
                    "--production-mode", "--memory-limit", "+5", "--timeout",
                    "18446744073709551615", "--max-rps=4294967295"});
  auto p = variant_of<Commands::Preview>(cli);
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.build_dir, "dist");
  EXPECT_TRUE(p.snapshot);
  EXPECT_EQ(p.snapshot_path, std::filesystem::path("x.bin"));
  EXPECT_TRUE(p.production_mode);
  EXPECT_EQ(p.memory_limit, 5u);
  EXPECT_EQ(p.timeout, 18446744073709551615ull);
  EXPECT_EQ(p.max_rps, 4294967295u);
}

TEST(CliParse, DevDefaultsAndValues) {
  auto d = variant_of<Commands::Dev>(parsed({"dev"}));
  EXPECT_EQ(d.port, 3001);
  EXPECT_EQ(d.path, ".");
  EXPECT_FALSE(d.tenant);
  EXPECT_FALSE(d.open);

  // An option given an empty string is present, not absent: the tenant equals "" here but is unset
  // on the default line above. `-p0` has its value attached, and port 0 is accepted.
  d = variant_of<Commands::Dev>(parsed({"dev", "-t", "", "--open", "-p0", "app"}));
  EXPECT_EQ(d.tenant, std::string());
  EXPECT_TRUE(d.open);
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.path, "app");

  // A subcommand name of the top level is an ordinary value below it.
  EXPECT_EQ(variant_of<Commands::Dev>(parsed({"dev", "build"})).path, "build");
  // After "--" everything is a value, flag-like or not.
  EXPECT_EQ(variant_of<Commands::Dev>(parsed({"dev", "--", "--open=1"})).path, "--open=1");
}

TEST(CliParse, BuildDeployInitUpdate) {
  auto b = variant_of<Commands::Build>(parsed({"build", "--snapshot"}));
  EXPECT_TRUE(b.snapshot);
  EXPECT_FALSE(b.snapshot_output);
  EXPECT_FALSE(b.check);
  EXPECT_FALSE(b.adapter);
  EXPECT_EQ(b.path, ".");
  b = variant_of<Commands::Build>(
      parsed({"build", "-a", "node", "--check", "--snapshot-output", "fast.bin", "site"}));
  EXPECT_EQ(b.adapter, "node");
  EXPECT_TRUE(b.check);
  EXPECT_EQ(b.snapshot_output, std::filesystem::path("fast.bin"));
  EXPECT_EQ(b.path, "site");

  auto d = variant_of<Commands::Deploy>(parsed({"deploy"}));
  EXPECT_FALSE(d.environment);
  EXPECT_FALSE(d.dry_run);
  d = variant_of<Commands::Deploy>(parsed({"deploy", "-e", "staging", "--dry-run"}));
  EXPECT_EQ(d.environment, "staging");
  EXPECT_TRUE(d.dry_run);

  auto i = variant_of<Commands::Init>(parsed({"init"}));
  EXPECT_EQ(i.path, ".");
  EXPECT_FALSE(i.skip_install);
  EXPECT_FALSE(i.force);
  // init keeps an empty path as it stands, where dev refuses one (see RefusedLines).
  i = variant_of<Commands::Init>(parsed({"init", "", "--skip-install", "--force"}));
  EXPECT_EQ(i.path, "");
  EXPECT_TRUE(i.skip_install);
  EXPECT_TRUE(i.force);

  // There are no fields to compare; variant_of() itself fails the test if another command was
  // chosen.
  variant_of<Commands::Update>(parsed({"update"}));
}

TEST(CliParse, PlatformSubcommands) {
  auto p = variant_of<Commands::Platform>(parsed({"platform", "kv"}));
  // The second of two levels: variant_of() has taken the platform command from the outer variant,
  // and std::get now takes its subcommand. It throws if another one is held, which GoogleTest
  // reports as a failure.
  auto kv = std::get<PlatformCommands::Kv>(p.command.command);
  EXPECT_EQ(kv.url, "http://localhost:3001");
  EXPECT_FALSE(kv.namespace_);

  p = variant_of<Commands::Platform>(parsed({"platform", "kv", "-n", "users", "--url", "http://h:1"}));
  kv = std::get<PlatformCommands::Kv>(p.command.command);
  EXPECT_EQ(kv.namespace_, "users");
  EXPECT_EQ(kv.url, "http://h:1");

  p = variant_of<Commands::Platform>(parsed({"platform", "db", "-c", "posts", "--url", ""}));
  auto db = std::get<PlatformCommands::Db>(p.command.command);
  EXPECT_EQ(db.collection, "posts");
  EXPECT_EQ(db.url, "");

  p = variant_of<Commands::Platform>(parsed({"platform", "status"}));
  EXPECT_TRUE(std::holds_alternative<PlatformCommands::Status>(p.command.command));
}

TEST(CliParse, GlobalFlagsAtEveryLevel) {
  struct Case {
    std::vector<std::string> args;
    bool quiet;
    bool debug;
  };
  // A flag set at any level ends up true in the one Cli. In the "--quiet platform --debug kv" row,
  // quiet comes from the top level and debug from the platform level. Repeating -q at two levels
  // is allowed, but twice at one level is refused in RefusedLines.
  const Case cases[] = {
      {{"preview", "dist", "-q", "--debug"}, true, true},
      {{"-q", "preview"}, true, false},
      {{"--debug", "deploy"}, false, true},
      {{"--quiet", "platform", "--debug", "kv"}, true, true},
      {{"platform", "kv", "-q", "--debug"}, true, true},
      {{"platform", "status", "--quiet"}, true, false},
      {{"-q", "preview", "-q"}, true, false},  // one flag per level
      {{"update", "--debug"}, false, true},
      {{"deploy"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Cli cli = parsed(c.args);
    EXPECT_EQ(cli.quiet, c.quiet);
    EXPECT_EQ(cli.debug, c.debug);
  }
  EXPECT_EQ(variant_of<Commands::Preview>(parsed({"preview", "dist", "-q"})).build_dir, "dist");
}

TEST(CliParse, RefusedLines) {
  // Several number rows sit just past an edge: 4294967296 and 18446744073709551616 are one above
  // the 32-bit and 64-bit maximum, and "010" fails for its leading zero. Negative values are tried
  // both joined with `=` and as a separate argument, since a separate "-1" could also be read as a
  // flag.
  const std::vector<std::string> cases[] = {
      {"-q"},                                        // no subcommand
      {"platform", "-q"},                            // no platform subcommand
      {"nosuch"},                                    // unknown subcommand
      {"preview", "--nosuch"},                       // unknown option
      {"preview", "--port", "70000"},                // out of range
      {"preview", "--max-rps", "-1"},
      {"preview", "--max-rps=-1"},
      {"preview", "--max-rps", "4294967296"},
      {"preview", "--timeout", "-1"},
      {"preview", "--timeout=-1"},
      {"preview", "--timeout", "0x10"},
      {"preview", "--timeout", "010"},
      {"preview", "--timeout", "18446744073709551616"},
      {"preview", "--port", " 7"},
      {"preview", "--port", "7 "},
      {"preview", "--port", "+7"},                   // a sign only for sizes
      {"preview", "--port", ""},
      {"preview", "--memory-limit", "-5"},
      {"preview", "--memory-limit", "1e3"},
      {"preview", "--memory-limit", "+"},
      {"preview", "--port", "1", "--port", "2"},     // option twice
      {"preview", "--snapshot", "--snapshot"},       // flag twice
      {"preview", "--snapshot=false"},               // a flag takes no value
      {"deploy", "--dry-run=true"},
      {"--quiet=true", "deploy"},
      {"platform", "kv", "--debug="},
      {"platform", "kv", "status"},                  // a second subcommand
      {"preview", "dist", "dev"},
      {"-q", "-q", "deploy"},                        // a global flag twice at one level
      {"dev", "-qq"},
      {"preview", "a", "b"},                         // second positional
      {"preview", "--snapshot-path", ""},            // empty path
      {"dev", ""},
      {"build", "--snapshot-output"},                // value missing
      {"build", "--snapshot-output", ""},
      {"update", "1.2.3"},
      {"update", "--force"},
      {"platform", "status", "x"},
      {"dev", "--version"},
      {"platform", "kv", "-V"},
      {"init", "caf\xc3"},                           // not UTF-8
      {"dev", "-t", "\xff"},
      {"platform", "kv", "--url", "\xc0\xaf"},
      {"deploy", "-e", "\xed\xa0\x80"},              // a surrogate
      {"help", "nosuch"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ParseExit exit = refused(args);
    // These checks tell an error from help or version, which refused() lets through as well:
    // status 2, nothing for standard output, and both an "error: " text and the usage.
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("error: "), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("Usage:"), std::string::npos) << exit.err;
  }
}

// Whether bytes must be UTF-8 depends on the argument: the same "caf\xc3" that passes unchanged as
// the dev path is refused as the init path in RefusedLines.
TEST(CliParse, NonUtf8PathIsAcceptedWherePathsAre) {
  EXPECT_EQ(variant_of<Commands::Dev>(parsed({"dev", "caf\xc3"})).path, "caf\xc3");
  EXPECT_EQ(variant_of<Commands::Preview>(parsed({"preview", "\xff"})).build_dir, "\xff");
}

TEST(CliParse, NoArgumentsShowsHelpOnStandardError) {
  ParseExit top = refused({});
  EXPECT_EQ(top.status, 2);
  EXPECT_TRUE(top.out.empty());
  EXPECT_NE(top.err.find("High-performance edge runtime for modern web frameworks"), std::string::npos);
  // Both this help and a refused line end with status 2, so the absence of "error: " is what sets
  // them apart.
  EXPECT_EQ(top.err.find("error: "), std::string::npos);

  ParseExit platform = refused({"platform"});
  EXPECT_EQ(platform.status, 2);
  EXPECT_NE(platform.err.find("Browse KV store interactively"), std::string::npos);
  EXPECT_EQ(platform.err.find("error: "), std::string::npos);

  // One flag is enough to make the line non-empty, and the missing subcommand is then reported as
  // an error.
  ParseExit quiet_only = refused({"-q"});
  EXPECT_NE(quiet_only.err.find("error: "), std::string::npos);
}

TEST(CliParse, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Each row looks for one fragment belonging to the level it asks about, so "help platform kv"
  // and "platform help db" must both reach the innermost command. The "[default: ...]" fragments
  // repeat the defaults checked in the tests above and must change with them.
  const Case cases[] = {
      {{"--help"}, "Manage platform services"},
      {{"-h"}, "Update the Brisendal CLI binary to the latest or specified version"},
      {{"help"}, "Start development server with hot reload"},
      {{"help", "preview"}, "Set max requests per second (overrides default)"},
      {{"help", "platform", "kv"}, "KV namespace to browse"},
      {{"platform", "help"}, "Browse database collections"},
      {{"platform", "help", "db"}, "Collection to browse"},
      {{"preview", "--help"}, "Port for preview server [default: 3000]"},
      {{"preview", "-h"}, "Build directory [default: .brisendal]"},
      {{"dev", "-h"}, "Port for the platform dev server [default: 3001]"},
      {{"platform", "kv", "--help"}, "Dev server URL [default: http://localhost:3001]"},
      {{"init", "-h"}, "Path to the project directory (defaults to current directory) [default: .]"},
      {{"-V"}, std::string("brisendal ") + brisendal::kVersion + "\n"},
      {{"--version"}, std::string("brisendal ") + brisendal::kVersion + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseExit exit = refused(c.args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.err.empty());
    EXPECT_NE(exit.out.find(c.expected), std::string::npos) << exit.out;
  }
}

TEST(CliParse, ShortAndLongHelpAreTheSame) {
  for (const char* sub : {"dev", "build", "preview", "deploy", "init", "platform", "update"}) {
    EXPECT_EQ(refused({sub, "-h"}).out, refused({sub, "--help"}).out) << sub;
  }
}

TEST(ArgKinds, Numbers) {
  using arg_kinds::Kind;
  struct Case {
    Kind kind;
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The fixed widths are tried at their maximum and beyond: 65535 passes for U16, 65536 does not.
  // A plus sign passes for Size but not for U16, and it does not lift the ban on leading zeros:
  // "+12" is 12, "+012" is refused. An empty value means refused, which differs from 0.
  const Case cases[] = {
      {Kind::U16, "0", 0},          {Kind::U16, "65535", 65535}, {Kind::U16, "65536", {}},
      {Kind::U16, "00", {}},        {Kind::U16, "+1", {}},       {Kind::U16, "-0", {}},
      {Kind::U32, "4294967295", 4294967295u},                   {Kind::U32, "4294967296", {}},
      {Kind::U64, "18446744073709551615", 18446744073709551615ull},
      {Kind::U64, "99999999999999999999", {}},                  {Kind::U64, "\xd9\xa3", {}},
      {Kind::Size, "+0", 0},        {Kind::Size, "+12", 12},     {Kind::Size, "++1", {}},
      {Kind::Size, "+012", {}},     {Kind::Size, "12\n", {}},    {Kind::String, "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(arg_kinds::parse_number(c.kind, c.text), c.value);
    // An empty result from check() must go with a parsed number, and a non-empty one with a
    // refusal. String is left out because it is not a numeric kind: parse_number gives nothing
    // even for "1".
    if (c.kind != Kind::String) EXPECT_EQ(arg_kinds::check(c.kind, c.text).empty(), c.value.has_value());
  }
}

}  // namespace
}  // namespace brisendal
