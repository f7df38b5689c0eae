// ServerError: the one error type of the server integration (manifest loader, file resolvers,
// runtime pool, request service) with its fixed messages and HTTP statuses. A plain value; move it
// across threads freely.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "common/error_value.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace site::error {

// The kinds, in declaration order.
enum class ServerErrorKind : std::uint8_t {
  ManifestNotFound,
  InvalidManifest,
  BundleNotFound,
  StaticFileNotFound,
  Runtime,
  Platform,
  Storage,
  S3,
  FileSystem,
  Serialization,
  InvalidConfig,
  TenantNotFound,
  AuthenticationFailed,
  RateLimitExceeded,
  RequestTimeout,
  Internal,
};
inline constexpr std::size_t k_server_error_kinds = 16;

// A wrapped lower-level error (operating system, JSON reader or writer): its message and debug form.
struct SourceError {
  std::string message;
  std::string debug;
};

class ServerError {
 public:
  // One constructor per kind. Text kinds carry their text unchanged.
  static ServerError manifest_not_found(std::string text) { return {ServerErrorKind::ManifestNotFound, std::move(text)}; }
  static ServerError invalid_manifest(std::string text) { return {ServerErrorKind::InvalidManifest, std::move(text)}; }
  static ServerError bundle_not_found(std::string text) { return {ServerErrorKind::BundleNotFound, std::move(text)}; }
  static ServerError static_file_not_found(std::string text) {
    return {ServerErrorKind::StaticFileNotFound, std::move(text)};
  }
  static ServerError runtime(std::string text) { return {ServerErrorKind::Runtime, std::move(text)}; }
  static ServerError platform(std::string text) { return {ServerErrorKind::Platform, std::move(text)}; }
  static ServerError storage(std::string text) { return {ServerErrorKind::Storage, std::move(text)}; }
  static ServerError s3(std::string text) { return {ServerErrorKind::S3, std::move(text)}; }
  // An operating-system error: "description (os error N)".
  static ServerError file_system(const std::error_code& ec);
  // A JSON reading error ("message at line L column C") or writing error.
  static ServerError serialization(const common::JsonError& e);
  static ServerError serialization(std::string message);
  static ServerError invalid_config(std::string text) { return {ServerErrorKind::InvalidConfig, std::move(text)}; }
  static ServerError tenant_not_found(std::string text) { return {ServerErrorKind::TenantNotFound, std::move(text)}; }
  static ServerError authentication_failed() { return {ServerErrorKind::AuthenticationFailed, std::string()}; }
  static ServerError rate_limit_exceeded() { return {ServerErrorKind::RateLimitExceeded, std::string()}; }
  static ServerError request_timeout() { return {ServerErrorKind::RequestTimeout, std::string()}; }
  static ServerError internal(std::string text) { return {ServerErrorKind::Internal, std::move(text)}; }

  ServerErrorKind kind() const noexcept { return kind_; }
  // The text of a text kind (empty for the others).
  const std::string& text() const noexcept { return text_; }
  // Display form: "Invalid manifest: {text}", "Authentication failed", ...
  std::string to_string() const;
  // Debug form: the kind name, then the payload's debug form in parentheses ("Runtime(\"x\")").
  std::string debug() const;
  // The wrapped error of FileSystem and Serialization; nullptr for the other kinds.
  const SourceError* source() const noexcept { return source_ ? &*source_ : nullptr; }
  // The display text with the wrapped error as its cause.
  common::ErrorValue to_error_value() const;
  // The HTTP status answered for this kind.
  std::uint16_t status() const noexcept;

 private:
  ServerError(ServerErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ServerError(ServerErrorKind kind, SourceError source)
      : kind_(kind), text_(source.message), source_(std::move(source)) {}

  ServerErrorKind kind_;
  std::string text_;
  std::optional<SourceError> source_;
};

// The kind's name as written in code ("StaticFileNotFound").
const char* kind_name(ServerErrorKind kind) noexcept;
// The HTTP status of a kind: 404 for the two not-found kinds, 400 InvalidConfig, 403 TenantNotFound,
// 401 AuthenticationFailed, 429 RateLimitExceeded, 408 RequestTimeout, else 500.
std::uint16_t status_of(ServerErrorKind kind) noexcept;

template <class T>
using ServerResult = common::Result<T, ServerError>;

}  // namespace site::error
