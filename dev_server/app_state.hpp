// The development platform server's router state and the rules every data route shares: which
// tenant a request acts for, the platform services acting for it, the JSON error reply, and the
// escaped form in which names reach the log.
// Thread rule: AppState is immutable and shared read-only by every connection; the functions are
// pure apart from logging and the per-request tenant view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "common/async/task.hpp"
#include "common/http/reply.hpp"
#include "common/http/request.hpp"
#include "platform/error.hpp"
#include "platform/platform.hpp"

namespace dev_server {

// The tenant name that stands for the server's own development tenant.
inline constexpr std::string_view kDevTenant = "dev-tenant";

struct AppState {
  // The development tenant's bundle, made once at start-up.
  platform::platform::PlatformServices::Ptr platform;
};

// "x-tenant-id" when it holds only visible ASCII and tabs (empty stays empty); else "dev-tenant".
std::string request_tenant(const common::http::Request& request);

// The services acting for `tenant`: the state's bundle for "dev-tenant", otherwise a view of the
// same database file, pools and storage root bound to that tenant id, made for this request
// (nothing is kept per tenant). A tenant id that would not stay one path component is refused.
common::async::Task<platform::error::PlatformResult<platform::platform::PlatformServices::Ptr>> scoped_services(
    const AppState& state, const std::string& tenant);

// {"error": message} with `status`.
common::http::Reply json_error(unsigned status, std::string message);

// Logs "{label} error: {text}" at ERROR and answers 500 {"error": text} (control characters
// escaped, never sniffed).
common::http::Reply error_reply(std::string_view label, const platform::error::PlatformError& error);

// For what the client named wrongly (a tenant id, a storage key: InvalidRequest or InvalidKey):
// 400 {"error": text}, logged at DEBUG; any other error as error_reply.
common::http::Reply refusal_reply(std::string_view label, const platform::error::PlatformError& error);

// An unsigned decimal count as headers and queries give it: an optional "+", then digits, within
// 64 bits; nullopt for anything else (empty, signs, spaces, fractions, overflow) and for nothing.
std::optional<std::uint64_t> parse_unsigned(std::optional<std::string_view> text);

// The server's logger ("dev_server").
std::shared_ptr<spdlog::logger> logger();

// Text for a log line: control characters escaped, so a name cannot forge a line.
std::string shown(std::string_view text);

}  // namespace dev_server
