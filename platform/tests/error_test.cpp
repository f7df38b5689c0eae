/*
 * Checks how platform errors present themselves and how failures from lower layers become platform
 * errors. A table pairs constructed errors with their expected kind, display text and debug text,
 * and one loop runs the same checks on each row, including conversion to the common error value.
 * Separate tests feed in a real JSON parse failure and a real filesystem failure, then read typed
 * payloads back out of an error.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace platform::error {
namespace {

using E = PlatformError;

// One table row: an error plus the kind and the two exact texts it must produce.
struct Case {
  PlatformError error;
  PlatformErrorKind kind;
  std::string display;
  std::string debug;
};

TEST(PlatformError, DisplayAndDebugFormsOfEveryKind) {
  // Row order matters, because the loop compares the row index with the numeric value of the kind.
  // The Io row is built from a source holding two texts: display uses the first, while debug
  // prints the second without adding quotes.
  const std::vector<Case> cases = {
      {E::database("disk I/O error"), PlatformErrorKind::Database, "Database error: disk I/O error",
       "Database(\"disk I/O error\")"},
      {E::serialization("EOF while parsing"), PlatformErrorKind::Serialization,
       "Serialization error: EOF while parsing", "Serialization(\"EOF while parsing\")"},
      {E::Io{SourceError{"No such file or directory", "Os { code: 2 }"}}, PlatformErrorKind::Io,
       "IO error: No such file or directory", "Io(Os { code: 2 })"},
      {E::tenant_not_found("t1"), PlatformErrorKind::TenantNotFound, "Tenant not found: t1",
       "TenantNotFound { tenant_id: \"t1\" }"},
      {E::authentication_failed(), PlatformErrorKind::AuthenticationFailed, "Authentication failed",
       "AuthenticationFailed"},
      {E::permission_denied("t1", "delete"), PlatformErrorKind::PermissionDenied,
       "Permission denied for tenant t1: delete",
       "PermissionDenied { tenant_id: \"t1\", operation: \"delete\" }"},
      {E::quota_exceeded("t1", "storage"), PlatformErrorKind::QuotaExceeded,
       "Quota exceeded for tenant t1: storage", "QuotaExceeded { tenant_id: \"t1\", resource: \"storage\" }"},
      {E::invalid_key(""), PlatformErrorKind::InvalidKey, "Invalid key format: ", "InvalidKey { key: \"\" }"},
      {E::value_too_large(2000000, 1048576), PlatformErrorKind::ValueTooLarge,
       "Value too large: 2000000 bytes (max: 1048576 bytes)",
       "ValueTooLarge { size: 2000000, max_size: 1048576 }"},
      {E::ttl_too_long(90, 60), PlatformErrorKind::TtlTooLong, "TTL too long: 90 seconds (max: 60 seconds)",
       "TtlTooLong { ttl_seconds: 90, max_ttl_seconds: 60 }"},
      {E::configuration("bad"), PlatformErrorKind::Configuration, "Environment configuration error: bad",
       "Configuration { message: \"bad\" }"},
      {E::internal("Invalid number data length"), PlatformErrorKind::Internal,
       "Internal error: Invalid number data length", "Internal { message: \"Invalid number data length\" }"},
      {E::circuit_breaker_open("kv"), PlatformErrorKind::CircuitBreakerOpen,
       "Circuit breaker is open for service: kv", "CircuitBreakerOpen { service: \"kv\" }"},
      {E::timeout("db"), PlatformErrorKind::Timeout, "Operation timed out for service: db",
       "Timeout { service: \"db\" }"},
      {E::invalid_request("x"), PlatformErrorKind::InvalidRequest, "Invalid request: x",
       "InvalidRequest { message: \"x\" }"},
      {E::malformed_cursor(), PlatformErrorKind::MalformedCursor, "Malformed cursor: cursor format is invalid",
       "MalformedCursor"},
      {E::unauthorized_cursor(), PlatformErrorKind::UnauthorizedCursor,
       "Unauthorized cursor: cursor does not belong to this tenant/namespace", "UnauthorizedCursor"},
      {E::connection_error("s3", "refused"), PlatformErrorKind::ConnectionError,
       "Connection error for service s3: refused", "ConnectionError { service: \"s3\", message: \"refused\" }"},
      {E::resource_limit_exceeded("collections", 10, 10), PlatformErrorKind::ResourceLimitExceeded,
       "Resource limit exceeded: collections limit is 10, current count is 10",
       "ResourceLimitExceeded { resource: \"collections\", limit: 10, current: 10 }"},
      {E::storage("File not found: a"), PlatformErrorKind::Storage, "Storage error: File not found: a",
       "Storage(\"File not found: a\")"},
      {E::rate_limit_exceeded("slow down"), PlatformErrorKind::RateLimitExceeded,
       "Rate limit exceeded: slow down", "RateLimitExceeded(\"slow down\")"},
  };
  // With row i tied to enum value i, 21 rows cover the values 0 to 20. A dropped row stops the
  // test here.
  ASSERT_EQ(cases.size(), 21u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Pins the numeric values: Database is 0 and RateLimitExceeded is 20. Inserting or reordering
    // enumerators shifts the later ones and fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Just these three kinds carry an underlying source; for the others source() must be null.
    bool wraps = c.kind == PlatformErrorKind::Database || c.kind == PlatformErrorKind::Serialization ||
                 c.kind == PlatformErrorKind::Io;
    EXPECT_EQ(c.error.source() != nullptr, wraps);
    // The common error value repeats the display text as its message and has a cause exactly when
    // the error has a source.
    common::ErrorValue ev = c.error.to_error_value();
    EXPECT_EQ(ev.message(), c.display);
    EXPECT_EQ(ev.cause() != nullptr, wraps);
  }
}

TEST(PlatformError, ConversionsFromLowerLayers) {
  // The text ends after the colon, so the parser fails for want of a value.
  auto bad = common::parse_json("{\"a\":");
  ASSERT_FALSE(bad.ok());
  PlatformError ser = PlatformError::from_json_error(bad.error());
  EXPECT_EQ(ser.kind(), PlatformErrorKind::Serialization);
  EXPECT_EQ(ser.to_string(), "Serialization error: " + bad.error().to_string());
  // The source keeps the parser's text without the "Serialization error: " prefix that to_string()
  // adds.
  EXPECT_EQ(ser.source()->message, bad.error().to_string());

  std::error_code ec;
  // Linux's /proc takes no ordinary directories, so this fails even for root. The overload with an
  // error code reports through ec instead of throwing, and the expectations below reuse
  // ec.message() so they don't depend on the system's wording.
  std::filesystem::create_directories("/proc/definitely/not/here", ec);
  ASSERT_TRUE(ec);
  PlatformError io = PlatformError::from_error_code(ec);
  EXPECT_EQ(io.kind(), PlatformErrorKind::Io);
  EXPECT_EQ(io.to_string(), "IO error: " + ec.message());
  EXPECT_EQ(io.to_error_value().cause()->message(), ec.message());
}

TEST(PlatformError, PayloadAccess) {
  // Limit and current differ here, unlike the 10 and 10 in the table, so swapping the two numbers
  // would show up as 10 instead of 7.
  PlatformError e = PlatformError::resource_limit_exceeded("collections", 10, 7);
  ASSERT_NE(e.as<PlatformError::ResourceLimitExceeded>(), nullptr);
  EXPECT_EQ(e.as<PlatformError::ResourceLimitExceeded>()->current, 7u);
  // Asking for a payload type the error doesn't hold yields null, so callers can test the pointer.
  EXPECT_EQ(e.as<PlatformError::Storage>(), nullptr);
  EXPECT_STREQ(kind_name(e.kind()), "ResourceLimitExceeded");
}

}  // namespace
}  // namespace platform::error
