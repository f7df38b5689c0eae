/*
 * Builds, signs and sends S3 REST requests and turns the answers into typed results. Each
 * asynchronous operation moves its work to the blocking pool, where it resolves the target
 * address, calls the common send step and reads headers or XML from the answer. That step checks
 * headers, obtains credentials, signs, performs the transfer and sorts failures by kind.
 * Presigning shares the addressing and credentials but returns a URL instead of sending anything.
 * Transport, clock and credentials come from the configuration, so they can be replaced.
 */
#include "platform/storage/s3_client/client.hpp"

#include <curl/curl.h>

#include "common/async/blocking_pool.hpp"
#include "common/digest.hpp"
#include "platform/storage/s3_client/credentials.hpp"

namespace platform::storage::s3_client {

using common::Err;
using common::async::Task;

namespace {

S3Error construction(std::string message) { return S3Error{S3Error::Kind::Construction, 0, {}, std::move(message)}; }

// Decides whether the bucket may be part of the host name. Dots are refused although S3 allows
// them in names: "my.bucket" would add a host label that a wildcard TLS certificate does not
// cover. The casts are needed because the character functions are undefined for negative char
// values.
bool dns_compatible(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// Prefers the code and message from the XML body. Answers to HEAD have no body, so a 404 there
// gets its code from the status; other statuses without a readable body keep an empty code, shown
// as "unknown".
S3Error service_error(const HttpResponse& response) {
  S3Error e{S3Error::Kind::Service, response.status, {}, {}};
  if (auto doc = parse_error(response.body)) {
    e.code = doc->code;
    e.message = doc->message;
  } else if (response.status == 404) {
    e.code = "NotFound";
  }
  return e;
}

// Lower-case hex with the high four bits first, so byte 0xAF becomes "af". An empty body is hashed
// too, since the signature needs a payload hash for every request.
std::string sha256_of(std::span<const std::uint8_t> body) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = common::digest::hash(common::digest::Algorithm::Sha256, body);
  std::string out;
  for (auto b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// Service errors leave the switch to be put together from code, message and status, for example
// "service error: NotFound (HTTP 404)" when there is no message.
std::string S3Error::description() const {
  switch (kind) {
    case Kind::Construction: return "failed to construct request: " + message;
    case Kind::Timeout: return "request timed out: " + message;
    case Kind::Dispatch: return "dispatch failure: " + message;
    case Kind::Response: return "response error: " + message;
    case Kind::BodyStream: return "streaming error: " + message;
    case Kind::BodyIo: return "IO error: " + message;
    case Kind::Service: break;
  }
  std::string out = "service error: " + (code.empty() ? std::string("unknown") : code);
  if (!message.empty()) out += ": " + message;
  return out + " (HTTP " + std::to_string(status) + ")";
}

// Names are compared in lower case only, so the transport has to deliver header names lower-cased.
// Unknown headers are ignored, and absent ones leave their optional empty.
ObjectHead object_head_from(const HttpResponse& response) {
  ObjectHead head;
  for (const auto& [name, value] : response.headers) {
    if (name == "content-type") {
      head.content_type = value;
    } else if (name == "content-length") {
      // A length that is not a number or does not fit is treated as absent, which also turns off
      // the length check in get_object.
      try {
        head.content_length = std::stoull(value);
      } catch (...) {
      }
    } else if (name == "last-modified") {
      // curl_getdate answers -1 for a date it cannot parse; the field then stays empty.
      std::time_t t = curl_getdate(value.c_str(), nullptr);
      if (t != -1) head.last_modified = static_cast<std::int64_t>(t);
    } else if (name == "etag") {
      head.etag = value;
    } else if (name == "cache-control") {
      head.cache_control = value;
    } else if (name.starts_with("x-amz-meta-")) {
      // Drops the 11 characters of the prefix: "x-amz-meta-filename" is stored as "filename".
      head.metadata[name.substr(11)] = value;
    }
  }
  return head;
}

S3Client::S3Client(ClientConfig config) : config_(std::move(config)) {
  // A caller-supplied transport is kept; libcurl is only the default.
  if (!config_.transport) config_.transport = curl_perform;
}

S3Result<S3Client> S3Client::from_environment(std::string region, std::optional<std::string> endpoint) {
  // An explicit region wins; only an empty one is looked up. Having none is an error because both
  // the host name and the signature scope contain it.
  if (region.empty()) region = load_region().value_or("");
  if (region.empty()) return Err(construction("no region configured"));
  ClientConfig config{std::move(region), std::move(endpoint), {}, {}, {}};
  config.credential_source = std::make_shared<CredentialCache>([] { return load_default_credentials(curl_perform); });
  return S3Client(std::move(config));
}

// Fixed credentials are used only when no source is configured. A source is asked again for every
// request, so renewed credentials take effect without rebuilding the client. Its failure counts as
// a construction error, as nothing has been sent.
S3Result<Credentials> S3Client::credentials() const {
  if (!config_.credential_source) return config_.credentials;
  auto loaded = config_.credential_source->get();
  if (!loaded) return Err(construction(std::move(loaded).error()));
  return std::move(*loaded);
}

std::chrono::system_clock::time_point S3Client::now() const {
  return config_.clock ? config_.clock() : std::chrono::system_clock::now();
}

// Works out host, scheme and path for a bucket, or for an object when key is not null. For
// endpoint "host:9000/base/", bucket "b" and key "k", the host is "host:9000", https is assumed
// and the path is "/base/b/k".
S3Client::Target S3Client::target(const std::string& bucket, const std::string* key) const {
  Target t;
  std::string key_path = key ? "/" + uri_encode(*key, true) : std::string();
  if (config_.endpoint) {
    std::string endpoint = *config_.endpoint;
    auto scheme_end = endpoint.find("://");
    // Skips past "://" so that the search for the path does not stop at the slashes of the scheme.
    std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    auto path_start = endpoint.find('/', authority_start);
    std::string base_path = path_start == std::string::npos ? "" : endpoint.substr(path_start);
    while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
    t.host = endpoint.substr(authority_start, path_start == std::string::npos ? std::string::npos
                                                                                : path_start - authority_start);
    t.scheme_host = (scheme_end == std::string::npos ? "https://" : endpoint.substr(0, authority_start)) + t.host;
    t.path = base_path + "/" + uri_encode(bucket, false) + key_path;
    return t;
  }
  // Without a custom endpoint, a suitable bucket name goes into the host and the path holds only
  // the key, or "/" for the bucket itself. Other names stay in the path.
  if (dns_compatible(bucket)) {
    t.host = bucket + ".s3." + config_.region + ".amazonaws.com";
    t.path = key ? key_path : "/";
  } else {
    t.host = "s3." + config_.region + ".amazonaws.com";
    t.path = "/" + uri_encode(bucket, false) + key_path;
  }
  t.scheme_host = "https://" + t.host;
  return t;
}

// The one way out to the network, and it blocks: credentials may be loaded and the transfer runs
// to its end, so callers wrap it in spawn_blocking. Success means a 2xx status with a body the
// transport could deliver.
S3Result<HttpResponse> S3Client::send(const std::string& method, const Target& target, Pairs query, Pairs headers,
                                      std::span<const std::uint8_t> body) const {
  for (const auto& [name, value] : headers) {
    // Metadata names and values come from callers: none may add a header line of its own.
    if (!is_safe_header(name, value)) return Err(construction("invalid header " + name));
  }
  auto credentials = this->credentials();
  if (!credentials) return Err(std::move(credentials).error());
  SignableRequest request{method, target.path, std::move(query), std::move(headers)};
  // The host has to be in place before signing, because the signature covers it. Headers and query
  // must not change after sign_request, or S3 refuses the request.
  request.headers.emplace_back("host", target.host);
  sign_request(request, sha256_of(body), *credentials, Scope{config_.region}, now());
  std::string url = target.scheme_host + target.path;
  // Uses the canonical form for the URL as well, so the query sent is spelled the same way as the
  // one signed.
  if (!request.query.empty()) url += "?" + canonical_query(request.query);
  auto response = config_.transport(HttpRequest{method, std::move(url), std::move(request.headers), body});
  if (!response) {
    const TransportError& failure = response.error();
    // The transport can fail after a status has arrived. A 2xx status then means a broken body,
    // split into local and stream failures.
    if (failure.status >= 200 && failure.status <= 299) {
      // The answer began well and its body did not arrive whole.
      return Err(S3Error{failure.local ? S3Error::Kind::BodyIo : S3Error::Kind::BodyStream, failure.status, {},
                         failure.message});
    }
    // With an error status the refusal itself is known even though the transfer failed, so it
    // stays a service error. Status 0 means no answer came, leaving a timeout or a dispatch
    // failure.
    if (failure.status != 0) return Err(S3Error{S3Error::Kind::Service, failure.status, {}, failure.message});
    return Err(S3Error{failure.timeout ? S3Error::Kind::Timeout : S3Error::Kind::Dispatch, 0, {}, failure.message});
  }
  if (response->status < 200 || response->status > 299) return Err(service_error(*response));
  return std::move(*response);
}

// The lambda captures by reference. That holds because the parameters live in the coroutine frame,
// which stays suspended until the blocking work is done; the operations below rely on the same
// rule.
Task<S3Result<void>> S3Client::head_bucket(std::string bucket) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<void> {
    auto r = send("HEAD", target(bucket, nullptr), {}, {}, {});
    if (!r) return Err(std::move(r).error());
    return {};
  });
}

Task<S3Result<void>> S3Client::put_object(PutObjectInput input) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<void> {
    Pairs headers;
    if (input.content_type) headers.emplace_back("Content-Type", *input.content_type);
    // Metadata names get the prefix S3 requires for user metadata. Names and values are checked in
    // send, so a bad one fails the upload before anything is sent.
    for (const auto& [k, v] : input.metadata) headers.emplace_back("x-amz-meta-" + k, v);
    auto r = send("PUT", target(input.bucket, &input.key), {}, std::move(headers), input.body);
    if (!r) return Err(std::move(r).error());
    return {};
  });
}

Task<S3Result<GetObjectOutput>> S3Client::get_object(std::string bucket, std::string key) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<GetObjectOutput> {
    auto r = send("GET", target(bucket, &key), {}, {}, {});
    if (!r) return Err(std::move(r).error());
    GetObjectOutput out;
    out.head = object_head_from(*r);
    out.body.assign(r->body.begin(), r->body.end());
    // Catches a body whose size differs from the announced one, so a truncated object is not
    // returned as complete. Without a usable Content-Length there is nothing to compare.
    if (out.head.content_length && *out.head.content_length != out.body.size()) {
      return Err(S3Error{S3Error::Kind::BodyStream, r->status, {}, "body shorter than its Content-Length"});
    }
    return out;
  });
}

Task<S3Result<ObjectHead>> S3Client::head_object(std::string bucket, std::string key) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<ObjectHead> {
    auto r = send("HEAD", target(bucket, &key), {}, {}, {});
    if (!r) return Err(std::move(r).error());
    return object_head_from(*r);
  });
}

Task<S3Result<void>> S3Client::delete_object(std::string bucket, std::string key) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<void> {
    auto r = send("DELETE", target(bucket, &key), {}, {}, {});
    if (!r) return Err(std::move(r).error());
    return {};
  });
}

Task<S3Result<ListPage>> S3Client::list_objects_v2(std::string bucket, std::string prefix, int max_keys,
                                                   std::optional<std::string> continuation_token) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<ListPage> {
    Pairs query{{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}};
    // An empty prefix is left out, which lists the whole bucket. The token is absent on the first
    // page and afterwards must be the one returned by the previous page.
    if (!prefix.empty()) query.emplace_back("prefix", prefix);
    if (continuation_token) query.emplace_back("continuation-token", *continuation_token);
    auto r = send("GET", target(bucket, nullptr), std::move(query), {}, {});
    if (!r) return Err(std::move(r).error());
    auto page = parse_list_objects_v2(r->body);
    // The status was 2xx but the XML could not be read, so this is a response error and not a
    // service error.
    if (!page) return Err(S3Error{S3Error::Kind::Response, r->status, {}, page.error()});
    return std::move(*page);
  });
}

Task<S3Result<std::optional<std::string>>> S3Client::create_multipart_upload(
    std::string bucket, std::string key, std::optional<std::string> content_type,
    std::map<std::string, std::string> metadata) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<std::optional<std::string>> {
    Pairs headers;
    if (content_type) headers.emplace_back("Content-Type", *content_type);
    for (const auto& [k, v] : metadata) headers.emplace_back("x-amz-meta-" + k, v);
    // The empty "uploads" parameter is what makes this POST start a multipart upload. The result
    // may be a success without an id, so callers have to check the optional before uploading
    // parts.
    auto r = send("POST", target(bucket, &key), {{"uploads", ""}}, std::move(headers), {});
    if (!r) return Err(std::move(r).error());
    auto id = parse_initiate_multipart(r->body);
    if (!id) return Err(S3Error{S3Error::Kind::Response, r->status, {}, id.error()});
    return std::move(*id);
  });
}

Task<S3Result<std::optional<std::string>>> S3Client::upload_part(std::string bucket, std::string key,
                                                                 std::string upload_id, int part_number,
                                                                 std::vector<std::uint8_t> body) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<std::optional<std::string>> {
    auto r = send("PUT", target(bucket, &key), {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                  {}, body);
    if (!r) return Err(std::move(r).error());
    // S3 identifies a part by this ETag when the upload is completed. A missing header gives an
    // empty optional, not an error, so the caller must decide what to do.
    const std::string* etag = r->header("etag");
    return etag ? std::optional<std::string>(*etag) : std::nullopt;
  });
}

Task<S3Result<void>> S3Client::complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                                         std::vector<CompletedPart> parts) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<void> {
    // The span passed to send only views this string, so it has to outlive the call.
    std::string xml = complete_multipart_body(parts);
    auto r = send("POST", target(bucket, &key), {{"uploadId", upload_id}}, {{"Content-Type", "application/xml"}},
                  std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    if (!r) return Err(std::move(r).error());
    // S3 may answer 200 and report the failure in the body.
    std::string root = root_name(r->body);
    // The error keeps the HTTP status of the answer, so its description can end in "(HTTP 200)".
    if (root == "Error") return Err(service_error(*r));
    // Success is claimed only for the expected root element; an empty or foreign body is reported
    // as a response error.
    if (root != "CompleteMultipartUploadResult") {
      return Err(S3Error{S3Error::Kind::Response, r->status, {}, "unexpected answer to CompleteMultipartUpload"});
    }
    return {};
  });
}

Task<S3Result<void>> S3Client::abort_multipart_upload(std::string bucket, std::string key,
                                                      std::string upload_id) const {
  co_return co_await common::async::spawn_blocking([&]() -> S3Result<void> {
    // The uploadId parameter makes this drop the unfinished upload and its parts. Without it the
    // same request would delete the object stored under the key.
    auto r = send("DELETE", target(bucket, &key), {{"uploadId", upload_id}}, {}, {});
    if (!r) return Err(std::move(r).error());
    return {};
  });
}

S3Result<PresignedRequest> S3Client::presign_get(const std::string& bucket, const std::string& key,
                                                 std::chrono::seconds expires) const {
  // Bounds are checked before credentials are loaded; a lifetime of exactly 604800 seconds is
  // still accepted.
  if (expires > kMaxPresignLifetime || expires.count() < 0) {
    return Err(construction("presigned requests may be valid for at most one week (604800 seconds)"));
  }
  // Signing is local, but this step may block while credentials are renewed, so presigning belongs
  // on the blocking pool too.
  auto credentials = this->credentials();
  if (!credentials) return Err(std::move(credentials).error());
  Target t = target(bucket, &key);
  SignableRequest request{"GET", t.path, {}, {{"host", t.host}}};
  std::string query = presign_query(request, *credentials, Scope{config_.region}, now(), expires);
  return PresignedRequest{t.scheme_host + t.path + "?" + query, "GET", {}};
}

S3Result<PresignedRequest> S3Client::presign_put(const std::string& bucket, const std::string& key,
                                                 const std::string& content_type, std::uint64_t content_length,
                                                 std::chrono::seconds expires) const {
  if (expires > kMaxPresignLifetime || expires.count() < 0) {
    return Err(construction("presigned requests may be valid for at most one week (604800 seconds)"));
  }
  // These characters would end or split the header line that the uploader later sends with this
  // value.
  for (char c : content_type) {
    if (c == '\r' || c == '\n' || c == '\0') return Err(construction("invalid content type"));
  }
  Target t = target(bucket, &key);
  std::string length = std::to_string(content_length);
  // Signing length and type binds the link to them: a link made for 5 bytes of "text/plain" is
  // refused for other values. For that reason both headers are returned with the URL and must be
  // sent unchanged.
  SignableRequest request{"PUT", t.path, {}, {{"content-length", length}, {"content-type", content_type}, {"host", t.host}}};
  auto credentials = this->credentials();
  if (!credentials) return Err(std::move(credentials).error());
  std::string query = presign_query(request, *credentials, Scope{config_.region}, now(), expires);
  return PresignedRequest{t.scheme_host + t.path + "?" + query, "PUT",
                          {{"Content-Length", length}, {"Content-Type", content_type}}};
}

}  // namespace platform::storage::s3_client
