/*
 * Builds AWS Signature Version 4 signatures with HMAC-SHA256, delivered either as an Authorization
 * header or as a presigned query string. Both forms take the same path: the signing parameters
 * join the request, the request is flattened into canonical text, a hash of that text goes into
 * the string to sign, and a key derived from the secret signs it. No state is kept between calls,
 * so one date string has to feed the parameters, the scope and the key of a signature.
 */
#include "platform/storage/s3_client/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include "common/digest.hpp"

namespace platform::storage::s3_client {

namespace {

using common::digest::Algorithm;

std::vector<std::uint8_t> hmac(std::span<const std::uint8_t> key, std::string_view data) {
  return common::digest::hmac(Algorithm::Sha256, key,
                              std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Lower-case digits, high nibble first: byte 0xAF becomes "af". The percent-encoding in uri_encode
// needs upper case and therefore keeps its own table.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and folds runs of spaces into one.
std::string canonical_header_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written once another character follows, so leading and
      // trailing blanks vanish: "  a   b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Derives the signing key as a chain in which each HMAC result keys the next: day, region,
// service, then the fixed terminator. The order is part of the protocol, and the inputs must match
// those in credential_scope, or the server derives another key.
std::string signature(const Credentials& credentials, const Scope& scope, std::string_view date,
                      std::string_view to_sign) {
  std::string secret = "AWS4" + credentials.secret_access_key;
  auto k = hmac(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), date.substr(0, 8));
  k = hmac(k, scope.region);
  k = hmac(k, scope.service);
  k = hmac(k, "aws4_request");
  return hex(hmac(k, to_sign));
}

// For date "20240101T000000Z" and region "eu-west-1" with the default service this gives
// "20240101/eu-west-1/s3/aws4_request".
std::string credential_scope(std::string_view date, const Scope& scope) {
  return std::string(date.substr(0, 8)) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps the table index within 0 to 15 for bytes above 0x7F; byte
  // 0xC3 becomes "%C3" and a space "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The text takes 16 characters and a terminator, for example "20240101T000000Z".
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_query(const Pairs& query) {
  Pairs encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting has to follow encoding, since the order can differ: raw "a-b" precedes "a/b", but
  // encoded "a%2Fb" precedes "a-b". Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k;
    // Written even for an empty value, so a bare parameter "uploads" appears as "uploads=".
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string canonical_request(const SignableRequest& request, std::string_view payload_hash,
                              std::string* signed_headers_out) {
  Pairs headers;
  for (const auto& [k, v] : request.headers) headers.emplace_back(lower(k), canonical_header_value(v));
  // Names are already lower case here, so differently cased spellings become neighbours; the
  // stable sort keeps repeated headers' values in the order they were given.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Repeated names are joined with commas on one line.
      canonical_headers.back() = ',';
      // The comma has just overwritten the newline that closed the previous value, so x-a with
      // values 1 and 2 yields "x-a:1,2", and the name enters signed_headers once.
      canonical_headers += headers[i].second + "\n";
      continue;
    }
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += headers[i].first;
  }
  if (signed_headers_out) *signed_headers_out = signed_headers;
  // The path goes in as it stands, because encoding it again would turn "%20" into "%2520". Each
  // header line ends in its own newline, so the extra one produces the blank line that the format
  // requires before the signed header names.
  return request.method + "\n" + request.path + "\n" + canonical_query(request.query) + "\n" + canonical_headers +
         "\n" + signed_headers + "\n" + std::string(payload_hash);
}

std::string string_to_sign(std::string_view date, std::string_view scope, std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + std::string(date) + "\n" + std::string(scope) + "\n" +
         common::digest::sha256_hex(canonical);
}

// Call it once per request, after every other header is in place: headers added later are not
// covered by the signature, and a second call would append the same names again.
void sign_request(SignableRequest& request, std::string_view payload_hash, const Credentials& credentials,
                  const Scope& scope, std::chrono::system_clock::time_point now) {
  std::string date = amz_date(now);
  request.headers.emplace_back("x-amz-date", date);
  request.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  if (credentials.session_token) request.headers.emplace_back("x-amz-security-token", *credentials.session_token);
  std::string signed_headers;
  std::string canonical = canonical_request(request, payload_hash, &signed_headers);
  std::string cred_scope = credential_scope(date, scope);
  std::string sig = signature(credentials, scope, date, string_to_sign(date, cred_scope, canonical));
  // Appended last because the signature cannot cover the header that carries it.
  request.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                                                    cred_scope + ",SignedHeaders=" + signed_headers +
                                                    ",Signature=" + sig);
}

std::string presign_query(const SignableRequest& request, const Credentials& credentials, const Scope& scope,
                          std::chrono::system_clock::time_point now, std::chrono::seconds expires) {
  std::string date = amz_date(now);
  std::string cred_scope = credential_scope(date, scope);
  std::string signed_headers;
  canonical_request(request, kUnsignedPayload, &signed_headers);  // only for the signed header list
  // Works on a copy, so the caller's request stays as it was. Its headers do not change, which
  // keeps the list computed above valid for the second canonical request.
  SignableRequest presigned = request;
  presigned.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  presigned.query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + cred_scope);
  presigned.query.emplace_back("X-Amz-Date", date);
  presigned.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (credentials.session_token) presigned.query.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  presigned.query.emplace_back("X-Amz-SignedHeaders", signed_headers);
  std::string canonical = canonical_request(presigned, kUnsignedPayload);
  std::string sig = signature(credentials, scope, date, string_to_sign(date, cred_scope, canonical));
  // Uses the same encoding and sorting as the signed text, so the string sent matches the one
  // signed; the signature itself is left out of that text and follows at the end.
  return canonical_query(presigned.query) + "&X-Amz-Signature=" + sig;
}

}  // namespace platform::storage::s3_client
