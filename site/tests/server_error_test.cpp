// ServerError: the kind table (message, status, debug form), wrapped causes and escaping.
#include <gtest/gtest.h>

#include "site/error.hpp"
#include "site/error_reply.hpp"

namespace {

using site::error::ServerError;
using site::error::ServerErrorKind;

// Each row pairs an error, built by its kind's own factory, with the display text, HTTP status and
// debug form expected of it. The row's position in the table is checked too.
struct KindRow {
  ServerError error;
  ServerErrorKind kind;
  const char* message;
  std::uint16_t status;
  const char* debug;
};

// Rows stand in the order of the enumerators, counted from 0. A kind put in the middle of the enum
// needs its row at the same place, or the rows after it fail the index check.
TEST(ServerError, KindTableGivesMessageStatusAndDebugForm) {
  const std::vector<KindRow> rows = {
      {ServerError::manifest_not_found("m.json"), ServerErrorKind::ManifestNotFound, "Manifest not found: m.json", 500,
       "ManifestNotFound(\"m.json\")"},
      {ServerError::invalid_manifest("Unsupported manifest version: 3"), ServerErrorKind::InvalidManifest,
       "Invalid manifest: Unsupported manifest version: 3", 500,
       "InvalidManifest(\"Unsupported manifest version: 3\")"},
      {ServerError::bundle_not_found("server.js"), ServerErrorKind::BundleNotFound, "Bundle not found: server.js", 404,
       "BundleNotFound(\"server.js\")"},
      {ServerError::static_file_not_found("manifest.json"), ServerErrorKind::StaticFileNotFound,
       "Static file not found: manifest.json", 404, "StaticFileNotFound(\"manifest.json\")"},
      {ServerError::runtime("a\"b"), ServerErrorKind::Runtime, "Runtime error: a\"b", 500, "Runtime(\"a\\\"b\")"},
      {ServerError::platform("Authentication failed"), ServerErrorKind::Platform,
       "Platform error: Authentication failed", 500, "Platform(\"Authentication failed\")"},
      {ServerError::storage(""), ServerErrorKind::Storage, "Storage error: ", 500, "Storage(\"\")"},
      {ServerError::s3("x"), ServerErrorKind::S3, "S3 error: x", 500, "S3(\"x\")"},
      {ServerError::file_system(std::make_error_code(std::errc::no_such_file_or_directory)),
       ServerErrorKind::FileSystem, "File system error: No such file or directory (os error 2)", 500,
       "FileSystem(Os { code: 2, message: \"No such file or directory\" })"},
      {ServerError::serialization(common::JsonError{"expected value", 1, 5}), ServerErrorKind::Serialization,
       "Serialization error: expected value at line 1 column 5", 500,
       "Serialization(JsonError { message: \"expected value\", line: 1, column: 5 })"},
      {ServerError::invalid_config("Invalid base64 data: x"), ServerErrorKind::InvalidConfig,
       "Invalid configuration: Invalid base64 data: x", 400, "InvalidConfig(\"Invalid base64 data: x\")"},
      {ServerError::tenant_not_found("t1"), ServerErrorKind::TenantNotFound, "Tenant not found: t1", 403,
       "TenantNotFound(\"t1\")"},
      {ServerError::authentication_failed(), ServerErrorKind::AuthenticationFailed, "Authentication failed", 401,
       "AuthenticationFailed"},
      {ServerError::rate_limit_exceeded(), ServerErrorKind::RateLimitExceeded, "Rate limit exceeded", 429,
       "RateLimitExceeded"},
      {ServerError::request_timeout(), ServerErrorKind::RequestTimeout, "Request timeout", 408, "RequestTimeout"},
      {ServerError::internal("stream head channel closed"), ServerErrorKind::Internal,
       "Internal server error: stream head channel closed", 500, "Internal(\"stream head channel closed\")"},
  };
  // With as many rows as kinds, and each row's kind equal to its index, no kind can be left out or
  // listed twice. Once the constant counts a new kind, a missing row stops the test here.
  ASSERT_EQ(rows.size(), site::error::k_server_error_kinds);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.message);
    EXPECT_EQ(static_cast<std::size_t>(r.error.kind()), i);
    EXPECT_EQ(r.error.kind(), r.kind);
    EXPECT_EQ(r.error.to_string(), r.message);
    EXPECT_EQ(r.error.status(), r.status);
    EXPECT_EQ(r.error.debug(), r.debug);
    // These two kinds are built from a lower error, a std::error_code or a JsonError, and keep it
    // as their cause. The rest hold text or nothing and must give null for both the source and the
    // cause.
    const bool wraps = r.kind == ServerErrorKind::FileSystem || r.kind == ServerErrorKind::Serialization;
    EXPECT_EQ(r.error.source() != nullptr, wraps);
    EXPECT_EQ(r.error.to_error_value().cause() != nullptr, wraps);
  }
}

TEST(ServerError, WrappedCauseRepeatsTheLowerMessage) {
  auto e = ServerError::file_system(std::make_error_code(std::errc::permission_denied));
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message, "Permission denied (os error 13)");
  // The display text already ends with the cause's message, and chain_text appends the cause once
  // more after a colon. That is why the permission text stands twice.
  EXPECT_EQ(e.to_error_value().chain_text(),
            "File system error: Permission denied (os error 13): Permission denied (os error 13)");
}

TEST(ServerError, ControlCharactersAreEscapedOnlyInTheDebugForm) {
  // The argument holds a line break, a backslash and a tab. to_string passes them on unchanged,
  // while debug writes each as two characters: the one backslash becomes two, the line break a
  // backslash and an n.
  auto e = ServerError::internal("line\nnext\\\t");
  EXPECT_EQ(e.to_string(), "Internal server error: line\nnext\\\t");
  EXPECT_EQ(e.debug(), "Internal(\"line\\nnext\\\\\\t\")");
}

// The HTTP answer: the kind's status, {"error": display text}, and a challenge only with 401.
TEST(ServerError, ReplyCarriesStatusErrorTextAndAChallengeOnlyFor401) {
  struct Row {
    ServerError error;
    unsigned status;
    const char* body;
    bool challenge;
  };
  // The first and last rows share the words "Authentication failed" but differ in kind: 401 with a
  // challenge against 500 without. A reply that judged by the text would fail here. The middle
  // row's quote must be escaped for the body to stay valid JSON.
  const std::vector<Row> rows = {
      {ServerError::authentication_failed(), 401, R"({"error":"Authentication failed"})", true},
      {ServerError::static_file_not_found("a\"b"), 404, R"({"error":"Static file not found: a\"b"})", false},
      {ServerError::platform("Authentication failed"), 500, R"({"error":"Platform error: Authentication failed"})",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto reply = site::error::to_reply(r.error);
    EXPECT_EQ(reply.status(), r.status);
    EXPECT_EQ(reply.fixed_body(), r.body);
    EXPECT_EQ(reply.find_header("content-type").value_or(""), "application/json");
    // The header is looked up in two spellings, here and below, so the lookup has to ignore case,
    // as HTTP does for header names.
    EXPECT_EQ(reply.find_header("WWW-Authenticate").has_value(), r.challenge);
    if (r.challenge) EXPECT_EQ(*reply.find_header("www-authenticate"), "Bearer");
  }
}

}  // namespace
