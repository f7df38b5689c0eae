// The blocking HTTP transport of the S3 client on libcurl: one request, whole body in memory.
// Call it from the blocking pool; each thread keeps its own connection cache.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "platform/storage/s3_client/sigv4.hpp"

namespace platform::storage::s3_client {

struct HttpRequest {
  std::string method;
  std::string url;  // sent as given: the path is never normalised
  Pairs headers;
  std::span<const std::uint8_t> body;  // borrowed for the call
  // Longest wait to connect and for the whole exchange; zero keeps the S3 defaults (10 s to
  // connect, no overall limit but a stalled transfer ends after 60 s).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
};

struct HttpResponse {
  long status = 0;
  Pairs headers;  // names in lower case, in arrival order
  std::string body;

  const std::string* header(std::string_view lower_name) const;
};

// A failure to get a whole answer: `timeout` tells a timed-out transfer from other failures.
// `status` is the answer's HTTP status when its head arrived but its body was cut short (zero
// when no answer arrived); `local` says the body could not be kept here (out of memory).
struct TransportError {
  std::string message;
  bool timeout = false;
  long status = 0;
  bool local = false;
};

using Transport = std::function<common::Result<HttpResponse, TransportError>(const HttpRequest&)>;

// True when `name` is an HTTP token and `value` holds no CR, LF or NUL.
bool is_safe_header(std::string_view name, std::string_view value);

// The libcurl transport. Refuses header names that are not tokens and values holding CR, LF or
// NUL, so no caller-supplied text can add a header line. Never logs.
common::Result<HttpResponse, TransportError> curl_perform(const HttpRequest& request);

}  // namespace platform::storage::s3_client
