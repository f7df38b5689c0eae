// PlatformError: the one error type of the platform data services (key-value store, documents,
// object storage, bridge, service bundle). A plain value; copy and move it freely across threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "common/error_value.hpp"
#include "common/json.hpp"

namespace platform::error {

// A wrapped lower-level error (SQL layer, JSON reader/writer, operating system):
// its own message text and its own debug form.
struct SourceError {
  std::string message;
  std::string debug;
};

// The kinds, in declaration order; PlatformError::kind() gives one of these.
enum class PlatformErrorKind : std::uint8_t {
  Database,
  Serialization,
  Io,
  TenantNotFound,
  AuthenticationFailed,
  PermissionDenied,
  QuotaExceeded,
  InvalidKey,
  ValueTooLarge,
  TtlTooLong,
  Configuration,
  Internal,
  CircuitBreakerOpen,
  Timeout,
  InvalidRequest,
  MalformedCursor,
  UnauthorizedCursor,
  ConnectionError,
  ResourceLimitExceeded,
  Storage,
  RateLimitExceeded,
};

class PlatformError {
 public:
  // One payload type per kind, in the order of PlatformErrorKind.
  struct Database { SourceError source; };
  struct Serialization { SourceError source; };
  struct Io { SourceError source; };
  struct TenantNotFound { std::string tenant_id; };
  struct AuthenticationFailed {};
  struct PermissionDenied { std::string tenant_id; std::string operation; };
  struct QuotaExceeded { std::string tenant_id; std::string resource; };
  struct InvalidKey { std::string key; };
  struct ValueTooLarge { std::uint64_t size; std::uint64_t max_size; };
  struct TtlTooLong { std::uint64_t ttl_seconds; std::uint64_t max_ttl_seconds; };
  struct Configuration { std::string message; };
  struct Internal { std::string message; };
  struct CircuitBreakerOpen { std::string service; };
  struct Timeout { std::string service; };
  struct InvalidRequest { std::string message; };
  struct MalformedCursor {};
  struct UnauthorizedCursor {};
  struct ConnectionError { std::string service; std::string message; };
  struct ResourceLimitExceeded { std::string resource; std::uint64_t limit; std::uint64_t current; };
  struct Storage { std::string text; };
  struct RateLimitExceeded { std::string text; };

  using Payload = std::variant<Database, Serialization, Io, TenantNotFound, AuthenticationFailed,
                               PermissionDenied, QuotaExceeded, InvalidKey, ValueTooLarge, TtlTooLong,
                               Configuration, Internal, CircuitBreakerOpen, Timeout, InvalidRequest,
                               MalformedCursor, UnauthorizedCursor, ConnectionError,
                               ResourceLimitExceeded, Storage, RateLimitExceeded>;

  template <class K>
    requires std::is_constructible_v<Payload, K&&>
  PlatformError(K&& payload) : payload_(std::forward<K>(payload)) {}

  // Conversions from the lower layers (the text is the lower error's own message).
  static PlatformError from_json_error(const common::JsonError& e);
  static PlatformError from_error_code(const std::error_code& ec);
  static PlatformError from_filesystem_error(const std::filesystem::filesystem_error& e);

  // Shorthands, one per kind.
  static PlatformError database(std::string message);
  static PlatformError serialization(std::string message);
  static PlatformError tenant_not_found(std::string tenant_id) { return TenantNotFound{std::move(tenant_id)}; }
  static PlatformError authentication_failed() { return AuthenticationFailed{}; }
  static PlatformError permission_denied(std::string tenant_id, std::string operation) {
    return PermissionDenied{std::move(tenant_id), std::move(operation)};
  }
  static PlatformError quota_exceeded(std::string tenant_id, std::string resource) {
    return QuotaExceeded{std::move(tenant_id), std::move(resource)};
  }
  static PlatformError invalid_key(std::string key) { return InvalidKey{std::move(key)}; }
  static PlatformError value_too_large(std::uint64_t size, std::uint64_t max_size) {
    return ValueTooLarge{size, max_size};
  }
  static PlatformError ttl_too_long(std::uint64_t ttl, std::uint64_t max_ttl) { return TtlTooLong{ttl, max_ttl}; }
  static PlatformError configuration(std::string message) { return Configuration{std::move(message)}; }
  static PlatformError internal(std::string message) { return Internal{std::move(message)}; }
  static PlatformError circuit_breaker_open(std::string service) { return CircuitBreakerOpen{std::move(service)}; }
  static PlatformError timeout(std::string service) { return Timeout{std::move(service)}; }
  static PlatformError invalid_request(std::string message) { return InvalidRequest{std::move(message)}; }
  static PlatformError malformed_cursor() { return MalformedCursor{}; }
  static PlatformError unauthorized_cursor() { return UnauthorizedCursor{}; }
  static PlatformError connection_error(std::string service, std::string message) {
    return ConnectionError{std::move(service), std::move(message)};
  }
  static PlatformError resource_limit_exceeded(std::string resource, std::uint64_t limit, std::uint64_t current) {
    return ResourceLimitExceeded{std::move(resource), limit, current};
  }
  static PlatformError storage(std::string text) { return Storage{std::move(text)}; }
  static PlatformError rate_limit_exceeded(std::string text) { return RateLimitExceeded{std::move(text)}; }

  PlatformErrorKind kind() const noexcept { return static_cast<PlatformErrorKind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  // The payload when the error is of kind K, else nullptr.
  template <class K>
  const K* as() const noexcept { return std::get_if<K>(&payload_); }

  // Display form: the fixed message text with its fields filled in.
  std::string to_string() const;
  // Diagnostic form: Kind, Kind(inner) or Kind { field: value, ... }.
  std::string debug() const;
  // The wrapped lower-level error of Database, Serialization and Io; nullptr for the others.
  const SourceError* source() const noexcept;
  // As a general error value: the display text, with the wrapped error as its cause.
  common::ErrorValue to_error_value() const;

 private:
  Payload payload_;
};

// The kind's name as written in code ("InvalidKey").
const char* kind_name(PlatformErrorKind kind) noexcept;

template <class T>
using PlatformResult = common::Result<T, PlatformError>;

}  // namespace platform::error
