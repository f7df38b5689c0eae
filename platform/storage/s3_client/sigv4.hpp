// AWS Signature Version 4 for S3: signing requests with headers (payload hash included) and
// presigning them into query strings. Pure functions over their inputs; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::storage::s3_client {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // When temporary credentials stop being accepted; none for long-lived keys.
  std::optional<std::chrono::system_clock::time_point> expiration = std::nullopt;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The hash S3 accepts in place of the payload's for presigned requests.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// A request as the signer sees it.
struct SignableRequest {
  std::string method;
  std::string path;  // already encoded ("/bucket/my%20key"), the way it is sent
  Pairs query;       // raw names and values, in any order
  Pairs headers;     // every header to sign ("host" among them), any case
};

// Percent-encoding of SigV4: A-Z a-z 0-9 - . _ ~ stay, "/" stays when `keep_slash`, every other
// byte becomes %XX in upper-case hexadecimal.
std::string uri_encode(std::string_view text, bool keep_slash);

// "YYYYMMDDTHHMMSSZ" of an instant.
std::string amz_date(std::chrono::system_clock::time_point t);

// The canonical query string: encoded names and values sorted, "name=value" joined by "&".
std::string canonical_query(const Pairs& query);

// The parts of a signature (exposed for the tests of the published examples).
std::string canonical_request(const SignableRequest& request, std::string_view payload_hash,
                              std::string* signed_headers_out = nullptr);
std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                            std::string_view canonical_request);

struct Scope {
  std::string region;
  std::string service = "s3";
};

// Adds "x-amz-date", "x-amz-content-sha256" (the payload hash), "x-amz-security-token" (with a
// session token) and "Authorization" to the request's headers.
void sign_request(SignableRequest& request, std::string_view payload_hash, const Credentials& credentials,
                  const Scope& scope, std::chrono::system_clock::time_point now);

// The query string (without "?") of a presigned request valid for `expires` seconds: the
// request's own parameters plus the X-Amz-* ones, ending with X-Amz-Signature.
std::string presign_query(const SignableRequest& request, const Credentials& credentials, const Scope& scope,
                          std::chrono::system_clock::time_point now, std::chrono::seconds expires);

}  // namespace platform::storage::s3_client
