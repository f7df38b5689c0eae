/*
 * Works out which tenant a request acts for, gets the platform services bound to that tenant, and
 * turns platform errors into JSON replies. A route takes the tenant from the request first and
 * then asks scoped_services for the bundle. A refused tenant id comes back as an error value,
 * which refusal_reply answers with 400; error_reply answers 500. Error text is escaped before it
 * goes into the log or the reply.
 */
#include "dev_server/app_state.hpp"

#include "common/log.hpp"
#include "platform/unicode.hpp"

namespace dev_server {

std::shared_ptr<spdlog::logger> logger() {
  // The logger is looked up on the first call only; initialisation of a local static is safe
  // across threads.
  static const auto log = common::log::get("dev_server");
  return log;
}

std::string shown(std::string_view text) { return platform::unicode::escape_control(text); }

std::optional<std::uint64_t> parse_unsigned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" ends here, and "++5" fails in the loop because only one sign is removed.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string request_tenant(const common::http::Request& request) {
  // Taken as sent, also when it holds bytes a tenant id may not: scoped_services refuses it then,
  // rather than acting for the default tenant.
  if (auto value = request.header("x-tenant-id")) return std::string(*value);
  return std::string(kDevTenant);
}

common::async::Task<platform::error::PlatformResult<platform::platform::PlatformServices::Ptr>> scoped_services(
    const AppState& state, const std::string& tenant) {
  if (tenant == kDevTenant) co_return state.platform;
  for (char c : tenant) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes 0x21 to 0x7E pass; spaces, control characters, DEL and all bytes of non-ASCII text are
    // refused. An empty id has no byte to refuse and goes on to for_tenant.
    if (b <= 0x20 || b >= 0x7F) {
      co_return common::Err(platform::error::PlatformError::invalid_request("Invalid tenant id: " + shown(tenant)));
    }
  }
  co_return co_await platform::platform::PlatformServices::for_tenant(state.platform, tenant);
}

common::http::Reply json_error(unsigned status, std::string message) {
  common::Json body = common::Json::object();
  body["error"] = std::move(message);
  return common::http::Reply::json(status, body);
}

common::http::Reply error_reply(std::string_view label, const platform::error::PlatformError& error) {
  std::string text = shown(error.to_string());
  logger()->error("{} error: {}", label, text);
  common::http::Reply reply = json_error(500, std::move(text));
  reply.header("x-content-type-options", "nosniff");
  return reply;
}

common::http::Reply refusal_reply(std::string_view label, const platform::error::PlatformError& error) {
  using Kind = platform::error::PlatformErrorKind;
  // Only these two kinds are the client's mistake; a storage failure must not be reported as a bad
  // request.
  if (error.kind() != Kind::InvalidKey && error.kind() != Kind::InvalidRequest) return error_reply(label, error);
  std::string text = shown(error.to_string());
  logger()->debug("{} refused: {}", label, text);
  common::http::Reply reply = json_error(400, std::move(text));
  reply.header("x-content-type-options", "nosniff");
  return reply;
}

}  // namespace dev_server
