/*
 * Builds the name-to-value map that the previewed application receives. Process variables are
 * copied out of environ and filtered by name, then the first .env file found in three candidate
 * places adds names the map still lacks. Both passes insert with emplace, which keeps an existing
 * entry, so running the process pass first is what gives it precedence. Entries that do not
 * qualify are skipped with at most a debug line, while an unreadable current directory or chosen
 * file ends the load with an error.
 */
#include "cli/commands/preview/environment.hpp"

#include <string>
#include <system_error>

#include "cli/commands/preview/files.hpp"
#include "common/log.hpp"
#include "platform/unicode.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace brisendal::commands::preview {

namespace {

namespace fs = std::filesystem;
using common::ErrorValue;

std::shared_ptr<spdlog::logger> log() { return common::log::get("brisendal::commands::preview"); }

// Both lists restrict process variables only; names from a .env file are not tested against them.
constexpr std::string_view k_exact_names[] = {"ORIGIN", "PORT", "HOST"};
constexpr std::string_view k_prefixes[] = {"API_",  "DATABASE_", "PRIVATE_",  "PUBLIC_",
                                           "VITE_", "NODE_",     "BRISENDAL_"};

// Case-sensitive: "PORT" and "API_KEY" pass, "PORTAL" and "MY_API_KEY" do not.
bool is_application_variable(std::string_view name) {
  for (auto exact : k_exact_names)
    if (name == exact) return true;
  for (auto prefix : k_prefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim(std::string_view text) {
  // begin == text.size() means no visible character was found yet, and end follows the last one
  // seen. For "  a b " begin becomes 2 and end 5, which gives "a b" with its inner space kept.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = platform::unicode::next_code_point(text, pos);
    if (is_white_space(c)) continue;
    if (begin == text.size()) begin = at;
    end = pos;
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

// The value without one outer pair of matching quotes.
std::string_view unquote(std::string_view value) {
  // The length test keeps a lone quote from counting as both ends. A value like "a" # b stays
  // whole because its last character is not the quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

fs::path parent_or_self(const fs::path& path) {
  // "build/" names the directory "build": its parent is that of "build".
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (p.empty() || p == p.root_path()) return path;
  // For a bare name this is the empty path, so appending ".env" gives a path relative to the
  // working directory.
  return p.parent_path();
}

bool is_valid_env_var_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

ProcessEnvironment process_environment() {
  ProcessEnvironment out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" becomes A and "b=c".
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

common::Result<EnvMap, ErrorValue> load_environment_variables(const fs::path& build_dir) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return common::Err(ErrorValue(os_error_text(ec.value())));
  return load_environment_variables(build_dir, process_environment(), cwd);
}

common::Result<EnvMap, ErrorValue> load_environment_variables(const fs::path& build_dir,
                                                              const ProcessEnvironment& process,
                                                              const fs::path& current_dir) {
  auto logger = log();
  EnvMap map;
  std::int32_t taken = 0;
  // Counts only names that pass the filter but are misspelt, such as "API_A-B"; variables dropped
  // by the other checks appear in neither counter.
  std::int32_t refused = 0;
  for (const auto& [name, value] : process) {
    if (!is_application_variable(name)) continue;
    // A name or value that is not UTF-8 never enters the map, and never stops the preview.
    if (!platform::unicode::is_valid_utf8(name) || !platform::unicode::is_valid_utf8(value)) continue;
    // The "BRISENDAL_" prefix lets this name through the filter, so it needs its own check.
    if (name == k_server_secret_variable) continue;
    if (!is_valid_env_var_name(name)) {
      logger->debug("Skipped invalid environment variable name: {}", name);
      ++refused;
      continue;
    }
    if (map.emplace(name, value).second) ++taken;
  }
  logger->debug("Loaded {} system environment variables ({} filtered out)", taken, refused);

  const fs::path parent = parent_or_self(build_dir);
  // Order is priority: only the first candidate present is read, and if reading it fails the load
  // fails instead of trying the next one.
  const fs::path candidates[] = {build_dir / ".env", parent / ".env", current_dir / ".env"};
  const fs::path* chosen = nullptr;
  for (const auto& candidate : candidates) {
    if (path_present(candidate)) {
      chosen = &candidate;
      break;
    }
  }
  if (chosen != nullptr) {
    const std::string path = display_path(*chosen);
    logger->debug("Loading .env file from: {}", path);
    auto text = read_utf8_file(*chosen);
    if (!text) return common::Err(ErrorValue("Failed to read .env file: " + path, ErrorValue(std::move(text).error())));

    std::int32_t loaded = 0;
    std::int32_t overridden = 0;
    std::int32_t invalid = 0;
    std::int32_t line_number = 0;
    // The views below all point into *text, which must outlive the loop; the map gets its own
    // copies.
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view raw = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      ++line_number;
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      const std::string_view line = trim(raw);
      // "#" starts a comment only at the beginning of a line; after a value it is part of the
      // value.
      if (line.empty() || line.front() == '#') continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) {
        logger->debug("Malformed line {} in {}: '{}' (missing '=' separator)", line_number, path, line);
        continue;
      }
      const std::string_view name = trim(line.substr(0, eq));
      const std::string_view value = unquote(trim(line.substr(eq + 1)));
      // "export A=1" is refused here, because its name is "export A" with a space.
      if (!is_valid_env_var_name(name)) {
        logger->debug("Invalid environment variable name '{}' at line {} in {}, skipping", name, line_number, path);
        ++invalid;
        continue;
      }
      // An earlier line of the same file blocks a name just as a process variable does: A=1
      // followed by A=2 keeps 1 and counts the second as overridden.
      if (!map.emplace(std::string(name), std::string(value)).second) {
        logger->debug("Environment variable '{}' from .env file overridden by system environment", name);
        ++overridden;
        continue;
      }
      ++loaded;
    }
    logger->info("Loaded .env file: {} ({} variables loaded, {} overridden by system, {} invalid names)", path,
                 loaded, overridden, invalid);
  }
  logger->debug("Total environment variables loaded: {}", map.size());
  return map;
}

}  // namespace brisendal::commands::preview
