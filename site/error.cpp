/*
 * Builds errors and renders them from one constant table that gives each kind its name, message
 * prefix and HTTP status. The factories for system and JSON errors prepare a message and a debug
 * form up front, and the rendering methods later combine these with the table row. Three kinds
 * have no payload, and both text forms then stop at the fixed words.
 */
#include "site/error.hpp"

#include <fmt/format.h>

#include "common/debug_format.hpp"

namespace site::error {
namespace {

struct KindInfo {
  const char* name;
  const char* prefix;  // the whole message for the kinds without payload
  std::uint16_t status;
};

// Indexed by the enum's value, so rows must keep the enum's order: BundleNotFound is 2 and takes
// the third row, status 404. A new kind needs a row here and a higher k_server_error_kinds; a row
// left out would compile and hold null pointers.
constexpr std::array<KindInfo, k_server_error_kinds> k_kinds{{
    {"ManifestNotFound", "Manifest not found: ", 500},
    {"InvalidManifest", "Invalid manifest: ", 500},
    {"BundleNotFound", "Bundle not found: ", 404},
    {"StaticFileNotFound", "Static file not found: ", 404},
    {"Runtime", "Runtime error: ", 500},
    {"Platform", "Platform error: ", 500},
    {"Storage", "Storage error: ", 500},
    {"S3", "S3 error: ", 500},
    {"FileSystem", "File system error: ", 500},
    {"Serialization", "Serialization error: ", 500},
    {"InvalidConfig", "Invalid configuration: ", 400},
    {"TenantNotFound", "Tenant not found: ", 403},
    {"AuthenticationFailed", "Authentication failed", 401},
    {"RateLimitExceeded", "Rate limit exceeded", 429},
    {"RequestTimeout", "Request timeout", 408},
    {"Internal", "Internal server error: ", 500},
}};

const KindInfo& info(ServerErrorKind kind) { return k_kinds[static_cast<std::size_t>(kind)]; }

// Must name the same kinds whose prefix has no trailing ": ", since to_string returns that prefix
// as the whole message.
bool has_payload(ServerErrorKind kind) {
  return kind != ServerErrorKind::AuthenticationFailed && kind != ServerErrorKind::RateLimitExceeded &&
         kind != ServerErrorKind::RequestTimeout;
}

}  // namespace

const char* kind_name(ServerErrorKind kind) noexcept { return info(kind).name; }

std::uint16_t status_of(ServerErrorKind kind) noexcept { return info(kind).status; }

ServerError ServerError::file_system(const std::error_code& ec) {
  std::string message = fmt::format("{} (os error {})", ec.message(), ec.value());
  std::string debug =
      common::DebugStruct("Os").field("code", std::to_string(ec.value())).str("message", ec.message()).finish();
  return {ServerErrorKind::FileSystem, SourceError{std::move(message), std::move(debug)}};
}

ServerError ServerError::serialization(const common::JsonError& e) {
  std::string debug = common::DebugStruct("JsonError")
                          .str("message", e.message)
                          .field("line", std::to_string(e.line))
                          .field("column", std::to_string(e.column))
                          .finish();
  return {ServerErrorKind::Serialization, SourceError{e.to_string(), std::move(debug)}};
}

ServerError ServerError::serialization(std::string message) {
  // Built before the message is moved into SourceError below, which leaves the string unspecified.
  std::string debug = common::debug_tuple("JsonError", common::debug_quote(message));
  return {ServerErrorKind::Serialization, SourceError{std::move(message), std::move(debug)}};
}

std::string ServerError::to_string() const {
  const KindInfo& k = info(kind_);
  if (!has_payload(kind_)) return k.prefix;
  return k.prefix + text_;
}

std::string ServerError::debug() const {
  if (!has_payload(kind_)) return kind_name(kind_);
  // The source's debug text is already formatted and goes in as it is; plain text is quoted
  // instead.
  if (source_) return common::debug_tuple(kind_name(kind_), source_->debug);
  return common::debug_tuple(kind_name(kind_), common::debug_quote(text_));
}

common::ErrorValue ServerError::to_error_value() const {
  // The wrapped message shows up twice, in the display text (text_ is a copy of it) and again as
  // the cause.
  if (source_) return common::ErrorValue(to_string(), common::ErrorValue(source_->message));
  return common::ErrorValue(to_string());
}

std::uint16_t ServerError::status() const noexcept { return status_of(kind_); }

}  // namespace site::error
