// Credentials and region from the standard chain: environment variables, then the shared
// credentials and config files with a profile. Reads the process environment and files only.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/storage/s3_client/sigv4.hpp"

namespace platform::storage::s3_client {

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, else the profile (AWS_PROFILE,
// "default") of AWS_SHARED_CREDENTIALS_FILE (~/.aws/credentials), then of AWS_CONFIG_FILE
// (~/.aws/config). The error names what was looked at; it never holds a secret.
common::Result<Credentials, std::string> load_credentials();

// AWS_REGION, AWS_DEFAULT_REGION, else the profile's "region" in the config file.
std::optional<std::string> load_region();

// One section of an INI-style profile file ("[name]" or "[profile name]"); nullopt when the file
// or the section is missing.
std::optional<std::string> profile_value(const std::string& file, const std::string& profile,
                                         const std::string& name, bool config_file);

}  // namespace platform::storage::s3_client
