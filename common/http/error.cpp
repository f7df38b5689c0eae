#include "common/http/error.hpp"

namespace common::http {

unsigned HttpError::status() const {
  switch (kind_) {
    case Kind::BodyTooLarge: return 413;
    case Kind::BodyTimeout: return 408;
    case Kind::Busy: return 503;
    case Kind::UnsupportedMediaType: return 415;
    case Kind::Unprocessable: return 422;
    case Kind::BodyRead:
    case Kind::BadPath:
    case Kind::BadQuery:
    case Kind::InvalidJson:
    case Kind::BadRequest:
    case Kind::Multipart: return 400;
    case Kind::Bind:
    case Kind::InvalidHeader: return 500;
  }
  return 500;
}

std::string HttpError::message() const {
  switch (kind_) {
    case Kind::Bind: return "failed to bind " + detail_;
    case Kind::BodyTooLarge:
      return "request body exceeds the limit of " + std::to_string(limit_) + " bytes";
    case Kind::BodyRead: return "failed to read the request body: " + detail_;
    case Kind::BadPath: return "path parameter is not valid percent-encoded UTF-8";
    case Kind::BadQuery: return "query string is not valid percent-encoded UTF-8";
    case Kind::UnsupportedMediaType: return "expected a request with content type " + detail_;
    case Kind::InvalidJson: return "failed to parse the request body as JSON: " + detail_;
    case Kind::Unprocessable: return "request body does not fit: " + detail_;
    case Kind::BadRequest: return "bad request: " + detail_;
    case Kind::Multipart: return "invalid multipart body: " + detail_;
    case Kind::InvalidHeader: return "reply header is not allowed: " + detail_;
    case Kind::BodyTimeout: return "the request body did not arrive in time";
    case Kind::Busy: return "server busy: " + detail_;
  }
  return "HTTP error";
}

}  // namespace common::http
