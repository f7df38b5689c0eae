// Credentials and region from the standard chain: environment variables, the shared credentials
// and config files with a profile, then the container credentials endpoint and the instance
// metadata service. Reading the environment and files is quick; the last two are blocking HTTP
// calls for the blocking pool. No error text holds a secret.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/storage/s3_client/http.hpp"
#include "platform/storage/s3_client/sigv4.hpp"

namespace platform::storage::s3_client {

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, else the profile (AWS_PROFILE,
// "default") of AWS_SHARED_CREDENTIALS_FILE (~/.aws/credentials), then of AWS_CONFIG_FILE
// (~/.aws/config). The error names what was looked at; it never holds a secret.
common::Result<Credentials, std::string> load_credentials();

// The whole chain: load_credentials(), then the container credentials endpoint, then the instance
// metadata service (remote_credentials.hpp), over `transport`. A source that is configured but
// fails ends the chain with its reason.
common::Result<Credentials, std::string> load_default_credentials(const Transport& transport);

// The variable's value; nothing when it is unset or empty.
std::optional<std::string> non_empty_env(const char* name);

// AWS_REGION, AWS_DEFAULT_REGION, else the profile's "region" in the config file.
std::optional<std::string> load_region();

// One section of an INI-style profile file ("[name]" or "[profile name]"); nullopt when the file
// or the section is missing.
std::optional<std::string> profile_value(const std::string& file, const std::string& profile,
                                         const std::string& name, bool config_file);

}  // namespace platform::storage::s3_client
