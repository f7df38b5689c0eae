// Temporary credentials served over HTTP: the container credentials endpoint and the instance
// metadata service. Blocking calls on the caller's thread (run them on the blocking pool); the
// answers' secrets never reach an error text or a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/storage/s3_client/http.hpp"
#include "platform/storage/s3_client/sigv4.hpp"

namespace platform::storage::s3_client {

using CredentialsResult = common::Result<Credentials, std::string>;

// Longest wait for one answer of a credentials endpoint.
inline constexpr std::chrono::milliseconds kCredentialsEndpointTimeout{2000};

// From AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or http to a loopback or container-agent
// address) or else AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (below http://169.254.170.2), sending
// the token of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN as
// "Authorization". Nothing when neither URI is set; an error when one is set and fails.
std::optional<CredentialsResult> load_container_credentials(const Transport& transport);

// The instance role's credentials from the instance metadata service at
// AWS_EC2_METADATA_SERVICE_ENDPOINT, else at the service's standard address for
// AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE ("IPv4", the default, or "IPv6"), with a session token
// (the token-less form when the service refuses to issue one). Nothing when
// AWS_EC2_METADATA_DISABLED is "true", when no service answers or when the instance has no role.
std::optional<CredentialsResult> load_instance_credentials(const Transport& transport);

// The JSON document both services answer: "AccessKeyId", "SecretAccessKey", optional "Token"
// and "Expiration" (RFC 3339), and, from the metadata service, "Code" that must be "Success".
CredentialsResult parse_credentials_document(std::string_view json);

// True for a URL whose plain-HTTP credentials may be trusted: a loopback host or the container
// agent's link-local addresses.
bool is_trusted_credentials_host(std::string_view url);

}  // namespace platform::storage::s3_client
