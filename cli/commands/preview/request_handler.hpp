// The preview's routes: its shared state, the fallback handler that chooses each request's tenant
// and hands the request to the request service, the health answer, and the router of all three.
// Thread rule: the state is built once at start-up and then only read, by any number of request
// tasks at once; no handler keeps anything between requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"
#include "common/http/router.hpp"
#include "platform/platform.hpp"
#include "request_service/context.hpp"
#include "request_service/service.hpp"
#include "site/config.hpp"
#include "site/error.hpp"
#include "site/manifest.hpp"

namespace brisendal::commands::preview {

// How every request's tenant is chosen, decided once at start-up: the development tenant for
// all, or a production tenant for each accepted credential.
struct TenantChoice {
  bool development = false;
  std::shared_ptr<const request_service::context::CredentialStore> credentials;
};

struct AppState {
  request_service::service::BrisendalService::Ptr service;
  site::config::ServerConfig config;
  std::shared_ptr<const site::manifest::Manifest> manifest;
  platform::platform::PlatformServices::Ptr platform;
  TenantChoice tenants;
};

// Largest request body the preview's routes read: 100 MiB.
inline constexpr std::uint64_t k_body_limit = 104857600;

// The value of the first header of that name (any case) when it holds only visible ASCII and tab.
std::optional<std::string> extract_header(const common::http::Request& request, std::string_view name);

// How to get past the refusal of requests without an accepted credential (said by the start-up
// warning and by every 401 answer).
std::string refused_hint();

// The whole first "x-forwarded-for" value when present (nothing when it is not visible ASCII),
// else the first "x-real-ip" value by the same rule.
std::optional<std::string> extract_client_ip(const common::http::Request& request);

// The request's facts: client address, user agent, path without the query, method, and every
// header whose value is visible ASCII and tab (lower-case names, one pair per value).
request_service::context::RequestMetadata request_metadata(const common::http::Request& request);

// The request's context: its tenant by `tenants`, the shared platform bundle and manifest, its
// facts. Fails with the context builder's error (AuthenticationFailed for a refused credential).
site::error::ServerResult<request_service::context::RequestContext> create_request_context(
    const common::http::Request& request, const AppState& state);

// The fallback: every request that is neither "/health" nor under "/api/storage". Always answers:
// the service's response streamed through, the context error's status with
// "Context creation failed: ...", or 500 "Error: ..." for a failure of the service.
common::async::Task<common::http::Reply> handle_request_with_state(std::shared_ptr<const AppState> state,
                                                                   common::http::Request& request);

// GET "/health": 200 "OK".
common::async::Task<common::http::Reply> health_check(common::http::Request& request);

// "/health", the storage API under "/api/storage", the fallback; 100 MiB body limit.
common::http::Router create_router(std::shared_ptr<const AppState> state);

}  // namespace brisendal::commands::preview
