/*
 * Wraps lower-level failures and turns a stored error into text. The conversions fill a
 * SourceError with two strings made on the spot, a plain message and a diagnostic form, so the
 * original JSON or system error need not outlive the call. to_string() and debug() visit the
 * payload and take the branch for its type, while source() and to_error_value() expose the wrapped
 * message as a cause. A new kind needs a branch in both visitors and a name in kind_name(), at the
 * same position as in the enum and in Payload.
 */
#include "platform/error.hpp"

#include <fmt/format.h>

#include "common/debug_format.hpp"

namespace platform::error {
namespace {

// Joins several lambdas into one callable whose overloads std::visit picks by payload type. No
// branch below takes a catch-all argument, so a payload type without its own branch stops the
// build.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces Fs from the lambdas in the braces, whose types have no names to write out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The debug form is made before the move; built afterwards it would quote a moved-from string.
SourceError quoted_source(std::string message) {
  std::string debug = common::debug_quote(message);
  return SourceError{std::move(message), std::move(debug)};
}

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// The message is the full e.to_string() text, while the debug form holds the bare message with
// line and column as separate fields.
PlatformError PlatformError::from_json_error(const common::JsonError& e) {
  std::string debug = common::DebugStruct("JsonError")
                          .str("message", e.message)
                          .field("line", num(e.line))
                          .field("column", num(e.column))
                          .finish();
  return Serialization{SourceError{e.to_string(), std::move(debug)}};
}

// The numeric value survives only in the debug form. Success is not filtered out: a zero code also
// becomes an Io error, so callers test the code first.
PlatformError PlatformError::from_error_code(const std::error_code& ec) {
  std::string message = ec.message();
  std::string debug = common::DebugStruct("Os")
                          .field("code", std::to_string(ec.value()))
                          .str("message", ec.message())
                          .finish();
  return Io{SourceError{std::move(message), std::move(debug)}};
}

// Keeps only the error code; the paths and the what() text of the exception are dropped here.
PlatformError PlatformError::from_filesystem_error(const std::filesystem::filesystem_error& e) {
  return from_error_code(e.code());
}

PlatformError PlatformError::database(std::string message) {
  return Database{quoted_source(std::move(message))};
}

PlatformError PlatformError::serialization(std::string message) {
  return Serialization{quoted_source(std::move(message))};
}

// std::visit needs one common return type, so the fixed texts are wrapped in std::string to match
// the other branches. For example, ValueTooLarge{2048, 1024} gives "Value too large: 2048 bytes
// (max: 1024 bytes)".
std::string PlatformError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Database& k) { return "Database error: " + k.source.message; },
          [](const Serialization& k) { return "Serialization error: " + k.source.message; },
          [](const Io& k) { return "IO error: " + k.source.message; },
          [](const TenantNotFound& k) { return "Tenant not found: " + k.tenant_id; },
          [](const AuthenticationFailed&) { return std::string("Authentication failed"); },
          [](const PermissionDenied& k) {
            return fmt::format("Permission denied for tenant {}: {}", k.tenant_id, k.operation);
          },
          [](const QuotaExceeded& k) {
            return fmt::format("Quota exceeded for tenant {}: {}", k.tenant_id, k.resource);
          },
          [](const InvalidKey& k) { return "Invalid key format: " + k.key; },
          [](const ValueTooLarge& k) {
            return fmt::format("Value too large: {} bytes (max: {} bytes)", k.size, k.max_size);
          },
          [](const TtlTooLong& k) {
            return fmt::format("TTL too long: {} seconds (max: {} seconds)", k.ttl_seconds,
                               k.max_ttl_seconds);
          },
          [](const Configuration& k) { return "Environment configuration error: " + k.message; },
          [](const Internal& k) { return "Internal error: " + k.message; },
          [](const CircuitBreakerOpen& k) { return "Circuit breaker is open for service: " + k.service; },
          [](const Timeout& k) { return "Operation timed out for service: " + k.service; },
          [](const InvalidRequest& k) { return "Invalid request: " + k.message; },
          [](const MalformedCursor&) { return std::string("Malformed cursor: cursor format is invalid"); },
          [](const UnauthorizedCursor&) {
            return std::string("Unauthorized cursor: cursor does not belong to this tenant/namespace");
          },
          [](const ConnectionError& k) {
            return fmt::format("Connection error for service {}: {}", k.service, k.message);
          },
          [](const ResourceLimitExceeded& k) {
            return fmt::format("Resource limit exceeded: {} limit is {}, current count is {}", k.resource,
                               k.limit, k.current);
          },
          [](const Storage& k) { return "Storage error: " + k.text; },
          [](const RateLimitExceeded& k) { return "Rate limit exceeded: " + k.text; },
      },
      payload_);
}

// Wrapped kinds insert source.debug as it is, since it was formatted when the error was made.
// Storage and RateLimitExceeded hold raw text and quote it here; quoting the wrapped ones as well
// would escape them twice.
std::string PlatformError::debug() const {
  using common::DebugStruct;
  using common::debug_quote;
  using common::debug_tuple;
  return std::visit(
      Overloaded{
          [](const Database& k) { return debug_tuple("Database", k.source.debug); },
          [](const Serialization& k) { return debug_tuple("Serialization", k.source.debug); },
          [](const Io& k) { return debug_tuple("Io", k.source.debug); },
          [](const TenantNotFound& k) { return DebugStruct("TenantNotFound").str("tenant_id", k.tenant_id).finish(); },
          [](const AuthenticationFailed&) { return std::string("AuthenticationFailed"); },
          [](const PermissionDenied& k) {
            return DebugStruct("PermissionDenied").str("tenant_id", k.tenant_id).str("operation", k.operation).finish();
          },
          [](const QuotaExceeded& k) {
            return DebugStruct("QuotaExceeded").str("tenant_id", k.tenant_id).str("resource", k.resource).finish();
          },
          [](const InvalidKey& k) { return DebugStruct("InvalidKey").str("key", k.key).finish(); },
          [](const ValueTooLarge& k) {
            return DebugStruct("ValueTooLarge").field("size", num(k.size)).field("max_size", num(k.max_size)).finish();
          },
          [](const TtlTooLong& k) {
            return DebugStruct("TtlTooLong")
                .field("ttl_seconds", num(k.ttl_seconds))
                .field("max_ttl_seconds", num(k.max_ttl_seconds))
                .finish();
          },
          [](const Configuration& k) { return DebugStruct("Configuration").str("message", k.message).finish(); },
          [](const Internal& k) { return DebugStruct("Internal").str("message", k.message).finish(); },
          [](const CircuitBreakerOpen& k) {
            return DebugStruct("CircuitBreakerOpen").str("service", k.service).finish();
          },
          [](const Timeout& k) { return DebugStruct("Timeout").str("service", k.service).finish(); },
          [](const InvalidRequest& k) { return DebugStruct("InvalidRequest").str("message", k.message).finish(); },
          [](const MalformedCursor&) { return std::string("MalformedCursor"); },
          [](const UnauthorizedCursor&) { return std::string("UnauthorizedCursor"); },
          [](const ConnectionError& k) {
            return DebugStruct("ConnectionError").str("service", k.service).str("message", k.message).finish();
          },
          [](const ResourceLimitExceeded& k) {
            return DebugStruct("ResourceLimitExceeded")
                .str("resource", k.resource)
                .field("limit", num(k.limit))
                .field("current", num(k.current))
                .finish();
          },
          [](const Storage& k) { return debug_tuple("Storage", debug_quote(k.text)); },
          [](const RateLimitExceeded& k) { return debug_tuple("RateLimitExceeded", debug_quote(k.text)); },
      },
      payload_);
}

// get_if yields nullptr for a payload of another type, so nothing here throws. The returned
// pointer leads into payload_ and is valid only while this error lives and is not assigned over.
const SourceError* PlatformError::source() const noexcept {
  if (auto* d = std::get_if<Database>(&payload_)) return &d->source;
  if (auto* s = std::get_if<Serialization>(&payload_)) return &s->source;
  if (auto* i = std::get_if<Io>(&payload_)) return &i->source;
  return nullptr;
}

common::ErrorValue PlatformError::to_error_value() const {
  // The cause repeats text already in the display form: an Io error with the message "disk full"
  // gives "IO error: disk full" with the cause "disk full". The debug form is not passed on.
  if (const SourceError* src = source()) {
    return common::ErrorValue(to_string(), common::ErrorValue(src->message));
  }
  return common::ErrorValue(to_string());
}

const char* kind_name(PlatformErrorKind kind) noexcept {
  // Indexed by the enum value, so the order must follow PlatformErrorKind: InvalidKey has the
  // value 7 and kNames[7] is "InvalidKey". A name in the wrong place still compiles but mislabels
  // errors.
  static constexpr const char* kNames[] = {
      "Database",        "Serialization",      "Io",
      "TenantNotFound",  "AuthenticationFailed", "PermissionDenied",
      "QuotaExceeded",   "InvalidKey",         "ValueTooLarge",
      "TtlTooLong",      "Configuration",      "Internal",
      "CircuitBreakerOpen", "Timeout",         "InvalidRequest",
      "MalformedCursor", "UnauthorizedCursor", "ConnectionError",
      "ResourceLimitExceeded", "Storage",      "RateLimitExceeded",
  };
  auto i = static_cast<std::size_t>(kind);
  // The table covers 0 to 20; a larger number cast to the enum gets "Unknown" instead of a read
  // past the end.
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

}  // namespace platform::error
