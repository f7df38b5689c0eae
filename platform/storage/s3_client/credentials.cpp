/*
 * Looks for credentials and a region source by source and stops at the first that yields a usable
 * answer. The environment and two profile files come before the container endpoint and the
 * instance metadata service, which are asked through the given transport. A key id and its secret
 * must come from the same source, so halves are not mixed. Nothing is cached here: each call reads
 * the environment and files again.
 */
#include "platform/storage/s3_client/credentials.hpp"

#include <cstdlib>
#include <fstream>

#include "platform/storage/s3_client/remote_credentials.hpp"

namespace platform::storage::s3_client {

namespace {

std::optional<std::string> env(const char* name) { return non_empty_env(name); }

std::string trim(std::string s) {
  auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::string profile_name() { return env("AWS_PROFILE").value_or("default"); }

std::string home_file(const char* override_var, const char* relative) {
  if (auto v = env(override_var)) return *v;
  return env("HOME").value_or("") + relative;
}

}  // namespace

std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> profile_value(const std::string& file, const std::string& profile, const std::string& name,
                                         bool config_file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // In the config file profile "dev" is headed "[profile dev]", in the credentials file "[dev]";
  // "default" has no prefix in either.
  std::string wanted = config_file && profile != "default" ? "profile " + profile : profile;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Set anew at each heading, so a section that appears twice is searched in both places and
      // the first match wins.
      inside = trim(line.substr(1, line.size() - 2)) == wanted;
      continue;
    }
    if (!inside) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits the line: a value such as "ab=cd==" keeps its own equal signs.
    if (trim(line.substr(0, eq)) == name) return trim(line.substr(eq + 1));
  }
  return std::nullopt;
}

common::Result<Credentials, std::string> load_credentials() {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (id && secret) return Credentials{*id, *secret, env("AWS_SESSION_TOKEN")};

  std::string profile = profile_name();
  for (auto [file, config] : {std::pair{home_file("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"), false},
                              std::pair{home_file("AWS_CONFIG_FILE", "/.aws/config"), true}}) {
    auto key_id = profile_value(file, profile, "aws_access_key_id", config);
    auto key = profile_value(file, profile, "aws_secret_access_key", config);
    if (key_id && key) {
      return Credentials{*key_id, *key, profile_value(file, profile, "aws_session_token", config)};
    }
  }
  return common::Err("no credentials in the environment or in profile '" + profile +
                     "' of the shared credentials and config files");
}

common::Result<Credentials, std::string> load_default_credentials(const Transport& transport) {
  auto local = load_credentials();
  if (local) return local;
  // The optional tells whether the source is present, the Result inside it whether it worked.
  // Nullopt moves on to the next source, while an error is returned here and the instance service
  // is not asked.
  if (auto container = load_container_credentials(transport)) return std::move(*container);
  if (auto instance = load_instance_credentials(transport)) return std::move(*instance);
  return common::Err(local.error() + ", no container credentials endpoint and no instance metadata service");
}

std::optional<std::string> load_region() {
  if (auto r = env("AWS_REGION")) return r;
  if (auto r = env("AWS_DEFAULT_REGION")) return r;
  return profile_value(home_file("AWS_CONFIG_FILE", "/.aws/config"), profile_name(), "region", true);
}

}  // namespace platform::storage::s3_client
