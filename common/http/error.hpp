// HttpError: the one error type of the HTTP layer (a failed bind, a refused request body, path or
// query, an unusable reply); each kind carries its fixed text and the status a client is answered.
// Thread rule: a plain value, copied freely.
#pragma once

#include <cstdint>
#include <string>

namespace common::http {

class HttpError {
 public:
  enum class Kind {
    Bind,                  // "failed to bind {detail}"                                  (500)
    BodyTooLarge,          // "request body exceeds the limit of {limit} bytes"          (413)
    BodyRead,              // "failed to read the request body: {detail}"                 (400)
    BadPath,               // "path parameter is not valid percent-encoded UTF-8"         (400)
    BadQuery,              // "query string is not valid percent-encoded UTF-8"           (400)
    UnsupportedMediaType,  // "expected a request with content type {detail}"             (415)
    InvalidJson,           // "failed to parse the request body as JSON: {detail}"        (400)
    Unprocessable,         // "request body does not fit: {detail}"                       (422)
    BadRequest,            // "bad request: {detail}"                                     (400)
    Multipart,             // "invalid multipart body: {detail}"                          (400)
    InvalidHeader,         // "reply header is not allowed: {detail}"                     (500)
    BodyTimeout,           // "the request body did not arrive in time"                   (408)
    Busy,                  // "server busy: {detail}"                                     (503)
  };

  static HttpError bind(std::string detail) { return {Kind::Bind, std::move(detail)}; }
  static HttpError body_too_large(std::uint64_t limit) {
    HttpError e(Kind::BodyTooLarge, {});
    e.limit_ = limit;
    return e;
  }
  static HttpError body_read(std::string detail) { return {Kind::BodyRead, std::move(detail)}; }
  static HttpError bad_path() { return {Kind::BadPath, {}}; }
  static HttpError bad_query() { return {Kind::BadQuery, {}}; }
  static HttpError unsupported_media_type(std::string expected) {
    return {Kind::UnsupportedMediaType, std::move(expected)};
  }
  static HttpError invalid_json(std::string detail) { return {Kind::InvalidJson, std::move(detail)}; }
  static HttpError unprocessable(std::string detail) {
    return {Kind::Unprocessable, std::move(detail)};
  }
  static HttpError bad_request(std::string detail) { return {Kind::BadRequest, std::move(detail)}; }
  static HttpError multipart(std::string detail) { return {Kind::Multipart, std::move(detail)}; }
  static HttpError invalid_header(std::string detail) {
    return {Kind::InvalidHeader, std::move(detail)};
  }
  static HttpError body_timeout() { return {Kind::BodyTimeout, {}}; }
  static HttpError busy(std::string detail) { return {Kind::Busy, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The HTTP status a client gets for this error.
  unsigned status() const;
  // Display form: the kind's fixed text.
  std::string message() const;
  std::string to_string() const { return message(); }

  friend bool operator==(const HttpError& a, const HttpError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.limit_ == b.limit_;
  }

 private:
  HttpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t limit_ = 0;
};

}  // namespace common::http
