/*
 * Chooses a tenant for one request and assembles the request's context around it. build() looks at
 * the development switch, the authorization value and the tenant id in that order, and the first
 * one present decides alone. Tokens are checked against a CredentialStore, which from_env fills
 * from the environment and the platform settings. When the builder was given no request id,
 * next_request_id supplies one.
 */
#include "request_service/context.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/log.hpp"

namespace request_service::context {

namespace tenant = platform::tenant;

namespace {

// Empty items are dropped and blanks are kept: "a,,b," gives "a" and "b". A null pointer, which is
// what getenv returns for an unset variable, gives an empty list.
std::vector<std::string> split_commas(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    // The last item has no comma after it. Without this break npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The token of an "authorization" value: what follows "Bearer " or "ApiKey " (exact case).
std::optional<std::string_view> token_of(std::string_view authorization) {
  // Each scheme includes its blank, so "Bearer abc" gives "abc" and "bearer abc" gives nothing.
  // The result is a view into `authorization` and must not outlive it.
  for (std::string_view scheme : {std::string_view("Bearer "), std::string_view("ApiKey ")}) {
    if (authorization.starts_with(scheme)) return authorization.substr(scheme.size());
  }
  return std::nullopt;
}

}  // namespace

CredentialStore::CredentialStore(const std::vector<std::string>& accepted, const std::vector<std::string>& premium)
    : accepted_(accepted), premium_(premium) {}

CredentialStore CredentialStore::from_env(const platform::config::PlatformSettings& settings) {
  // getenv needs a null-terminated name, which a string_view does not promise, hence the temporary
  // string.
  return CredentialStore(split_commas(std::getenv(std::string(k_accepted_credentials_env).c_str())),
                         settings.premium_credentials);
}

std::string RequestMetadata::to_log_string() const {
  std::string out = method + " " + path;
  out += " client=" + client_ip.value_or("-");
  out += " user-agent=" + user_agent.value_or("-");
  out += " headers=[";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ", ";
    first = false;
    out.append(name).append(": ").append(common::log::redact_header(name, value));
  }
  out += "]";
  return out;
}

bool development_tenant_selected() {
  const char* v = std::getenv(std::string(k_environment_switch).c_str());
  return v != nullptr && std::string_view(v) == "development";
}

std::string next_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: the addition is atomic, so no two calls get the same number, and no
  // other data depends on it. The number keeps ids apart within one millisecond.
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return "req-" + std::to_string(unix_millis()) + "-" + std::to_string(n);
}

ServerResult<RequestContext> ContextBuilder::build() {
  std::optional<tenant::TenantContext> chosen;
  if (use_development_tenant_) {
    chosen = tenant::TenantContext::development();
  } else if (authorization_) {
    // A value that is present settles the matter even when a tenant id was set too: a wrong
    // scheme, a missing store or an unknown token ends in AuthenticationFailed and does not fall
    // back to the id.
    auto token = token_of(*authorization_);
    if (!token || !credentials_ || !credentials_->accepts(*token)) return common::Err(ServerError::authentication_failed());
    chosen = tenant::TenantContext::from_api_key(*token, credentials_->premium());
  } else if (tenant_id_) {
    tenant::TenantMetadata meta;
    // The id is copied into the name here, before it is moved into the tenant below.
    meta.display_name = "Tenant " + *tenant_id_;
    meta.plan = "production";
    meta.created_at = tenant::current_timestamp();
    meta.updated_at = meta.created_at;
    const tenant::PlanFlags flags{true, true, true, true};
    if (deployment_id_) {
      chosen = tenant::TenantContext::production_with_deployment(std::move(*tenant_id_), std::move(*deployment_id_),
                                                                 tenant::TenantLimits::default_production(), flags,
                                                                 std::move(meta));
    } else {
      chosen = tenant::TenantContext::production(std::move(*tenant_id_), tenant::TenantLimits::default_production(),
                                                 flags, std::move(meta));
    }
  } else {
    return common::Err(ServerError::authentication_failed());
  }
  // Checked after the tenant is chosen, so a refused request gets AuthenticationFailed whether or
  // not the services and the manifest are there.
  if (!platform_services_) return common::Err(ServerError::internal("Platform services not configured"));
  if (!manifest_) return common::Err(ServerError::manifest_not_found("No manifest provided"));

  RequestContext ctx;
  // Must come before the next line, which moves the tenant context away.
  ctx.runtime_context.tenant_id = chosen->tenant_id;
  ctx.tenant_context = std::move(*chosen);
  ctx.platform_services = std::move(platform_services_);
  ctx.manifest = std::move(manifest_);
  ctx.request_id = request_id_ ? std::move(*request_id_) : next_request_id();
  if (metadata_) ctx.metadata = std::move(*metadata_);
  return ctx;
}

}  // namespace request_service::context
