// The command line of brisendal: the parsed record (Cli, Commands, PlatformCommands) and the
// parser built on CLI11 (help, version, strict numbers, UTF-8 strings, non-empty paths).
// Thread rule: parsing is pure and runs on the main thread before the runtime starts.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisendal {

namespace detail {
// The storage the description's arguments are parsed into (raw texts and the subcommand handles).
struct ParseTarget;
}  // namespace detail

inline constexpr const char* kProgramName = "brisendal";
extern const char* const kVersion;  // the build's version
inline constexpr const char* kAbout = "High-performance edge runtime for modern web frameworks";

struct PlatformCommands {
  struct Status {};
  struct Kv {
    std::optional<std::string> namespace_;
    std::string url = "http://localhost:3001";
  };
  struct Db {
    std::optional<std::string> collection;
    std::string url = "http://localhost:3001";
  };
  std::variant<Status, Kv, Db> command;
};

struct Commands {
  struct Dev {
    std::uint16_t port = 3001;
    std::optional<std::string> tenant;
    bool open = false;
    std::filesystem::path path = ".";
  };
  struct Build {
    std::optional<std::string> adapter;
    bool check = false;
    bool snapshot = false;
    std::optional<std::filesystem::path> snapshot_output;
    std::filesystem::path path = ".";
  };
  struct Preview {
    std::uint16_t port = 3000;
    bool snapshot = false;
    std::optional<std::filesystem::path> snapshot_path;
    std::filesystem::path build_dir = ".brisendal";
    bool production_mode = false;
    std::optional<std::uint64_t> memory_limit;  // size: the machine word, 64 bits here
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint32_t> max_rps;
  };
  struct Deploy {
    std::optional<std::string> environment;
    bool dry_run = false;
  };
  struct Init {
    std::string path = ".";
    bool skip_install = false;
    bool force = false;
  };
  struct Platform {
    PlatformCommands command;
  };
  struct Update {};

  using Variant = std::variant<Dev, Build, Preview, Deploy, Init, Platform, Update>;
  Variant command;

  // Adds the seven subcommands with their arguments to `app`; the parsed values land in `target`,
  // which must outlive the parse. Returns `app`.
  static CLI::App& augment_subcommands(CLI::App& app, detail::ParseTarget& target);
};

// What the parser ended with when it did not produce a Cli: help, version or an error, with the
// exact texts for each stream and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

struct Cli {
  Commands command;
  bool quiet = false;
  bool debug = false;

  // The description of the whole command line, bound to `target`.
  static std::unique_ptr<CLI::App> command_description(detail::ParseTarget& target);
  // Parses the process arguments (args[0] is the invocation); never exits.
  static std::variant<Cli, ParseExit> try_parse(const std::vector<std::string>& args);
  // Parses the process arguments; on help, version or an error writes the texts and ends the
  // process (status 0 for help and version, 2 for a usage error).
  static Cli parse(int argc, const char* const* argv);
};

}  // namespace brisendal
