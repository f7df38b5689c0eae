// One request's context (tenant, platform service bundle, manifest, request id and the request's
// facts) and the builder that chooses its tenant from the request's credential.
// Thread rule: a builder and a context belong to one request's task; the credential store and
// the two shared handles are immutable and shared with every request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "platform/config.hpp"
#include "platform/platform.hpp"
#include "platform/tenant.hpp"
#include "site/error.hpp"

namespace site::manifest {
struct Manifest;
}

namespace request_service::context {

using site::error::ServerError;
using site::error::ServerResult;

// Environment variable with the accepted API credentials, comma-separated.
inline constexpr std::string_view k_accepted_credentials_env = "BRISENDAL_ACCEPTED_CREDENTIALS";

// The server's switch to the development tenant: exactly "development" selects it.
inline constexpr std::string_view k_environment_switch = "BRISENDAL_ENVIRONMENT";

// True when the process environment's switch is exactly "development". A server reads it once at
// start-up and passes its answer to every builder (use_development_tenant): a value set later, or
// in an application's ".env", never turns credential checks off.
bool development_tenant_selected();

// The API credentials (the token after "Bearer " or "ApiKey ") this server accepts, and those of
// them whose tenants get the premium plan. Only digests are kept; lookups take the same time
// whichever entry matches. Empty: nothing is accepted.
class CredentialStore {
 public:
  CredentialStore() = default;
  CredentialStore(const std::vector<std::string>& accepted, const std::vector<std::string>& premium);
  // Accepted tokens from k_accepted_credentials_env, premium ones from the platform settings.
  static CredentialStore from_env(const platform::config::PlatformSettings& settings);

  bool accepts(std::string_view token) const { return accepted_.contains(token); }
  // False when nothing is accepted.
  bool accepts_any() const { return !accepted_.empty(); }
  const platform::tenant::PremiumCredentials& premium() const { return premium_; }

 private:
  platform::tenant::PremiumCredentials accepted_;
  platform::tenant::PremiumCredentials premium_;
};

struct RequestMetadata {
  std::optional<std::string> client_ip;
  std::optional<std::string> user_agent;
  std::string path = "/";
  std::string method = "GET";
  // One pair per header value, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;

  // One line for logs: method, path, client, user agent and headers, with credentials and
  // cookies shown as "[redacted]".
  std::string to_log_string() const;
};

struct RequestContext {
  platform::tenant::TenantContext tenant_context;
  common::context::RuntimeContext runtime_context;
  platform::platform::PlatformServices::Ptr platform_services;
  std::shared_ptr<const site::manifest::Manifest> manifest;
  std::string request_id;
  RequestMetadata metadata;
};

// A new request id: "req-", the Unix time in milliseconds, "-" and a number no other id of this
// process carries.
std::string next_request_id();

// Collects a request's parts; build() chooses the tenant and assembles the context. Each setter
// replaces what the field held.
class ContextBuilder {
 public:
  ContextBuilder& tenant_id(std::string v) { tenant_id_ = std::move(v); return *this; }
  // The request's "authorization" value; empty when it has none.
  ContextBuilder& authorization(std::string v) { authorization_ = std::move(v); return *this; }
  ContextBuilder& platform_services(platform::platform::PlatformServices::Ptr v) {
    platform_services_ = std::move(v);
    return *this;
  }
  ContextBuilder& manifest(std::shared_ptr<const site::manifest::Manifest> v) { manifest_ = std::move(v); return *this; }
  ContextBuilder& request_id(std::string v) { request_id_ = std::move(v); return *this; }
  ContextBuilder& metadata(RequestMetadata v) { metadata_ = std::move(v); return *this; }
  ContextBuilder& deployment_id(std::string v) { deployment_id_ = std::move(v); return *this; }
  ContextBuilder& use_development_tenant(bool v) { use_development_tenant_ = v; return *this; }
  // The accepted credentials; without a store no credential is accepted.
  ContextBuilder& credentials(std::shared_ptr<const CredentialStore> v) { credentials_ = std::move(v); return *this; }

  // Consumes the builder. The tenant: the development tenant when asked for; else the production
  // tenant of an accepted credential ("tenant-" + hex of the first 8 bytes of the token's
  // SHA-256), or the named tenant id. Refused or missing credentials give AuthenticationFailed;
  // then missing platform services give Internal, a missing manifest ManifestNotFound.
  ServerResult<RequestContext> build();

 private:
  std::optional<std::string> tenant_id_;
  std::optional<std::string> authorization_;
  platform::platform::PlatformServices::Ptr platform_services_;
  std::shared_ptr<const site::manifest::Manifest> manifest_;
  std::optional<std::string> request_id_;
  std::optional<RequestMetadata> metadata_;
  std::optional<std::string> deployment_id_;
  bool use_development_tenant_ = false;
  std::shared_ptr<const CredentialStore> credentials_;
};

}  // namespace request_service::context
