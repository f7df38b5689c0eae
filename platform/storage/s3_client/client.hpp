// S3Client: the S3 operations the platform uses (bucket probe, objects, listing, multipart
// upload, presigned links) over SigV4 and libcurl. Immutable after construction and shared by any
// number of concurrent calls; every transfer runs on the blocking pool, never on a scheduler thread.
// Secrets (keys, session tokens, signatures, presigned URLs) are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "common/result.hpp"
#include "platform/storage/s3_client/credential_cache.hpp"
#include "platform/storage/s3_client/http.hpp"
#include "platform/storage/s3_client/sigv4.hpp"
#include "platform/storage/s3_client/xml.hpp"

namespace platform::storage::s3_client {

// Why an operation failed; description() is the one-line text that follows a caller's prefix.
// BodyStream: an answer's body was cut short (connection lost, time-out, fewer bytes than its
// Content-Length); BodyIo: its body could not be held here.
struct S3Error {
  enum class Kind { Construction, Timeout, Dispatch, Response, Service, BodyStream, BodyIo };
  Kind kind = Kind::Service;
  long status = 0;       // HTTP status of a Service error
  std::string code;      // S3 error code ("NoSuchKey"), may be empty
  std::string message;   // detail text

  std::string description() const;
  bool is_not_found() const { return kind == Kind::Service && (status == 404 || code == "NoSuchKey"); }
  bool is_body_failure() const { return kind == Kind::BodyStream || kind == Kind::BodyIo; }
};

template <class T>
using S3Result = common::Result<T, S3Error>;

struct ClientConfig {
  std::string region;
  std::optional<std::string> endpoint;  // an S3-compatible service; path-style addressing then
  Credentials credentials;
  Transport transport;  // curl_perform when empty
  std::function<std::chrono::system_clock::time_point()> clock;  // signing time; system clock when empty
  // Where the credentials come from when they may change (the standard chain, renewed before
  // they expire); `credentials` is used when this is null.
  std::shared_ptr<CredentialCache> credential_source = nullptr;
};

// What HeadObject (and GetObject) report of an object.
struct ObjectHead {
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  std::optional<std::int64_t> last_modified;  // seconds since the Unix epoch
  std::optional<std::string> etag;            // as sent, quotes included
  std::optional<std::string> cache_control;   // the stored Cache-Control, as sent
  std::map<std::string, std::string> metadata;  // user metadata, names without "x-amz-meta-"
};

struct GetObjectOutput {
  std::vector<std::uint8_t> body;
  ObjectHead head;
};

struct PutObjectInput {
  std::string bucket;
  std::string key;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_type;
  std::map<std::string, std::string> metadata;  // sent as "x-amz-meta-" headers
};

// A presigned request: where and how the holder sends it.
struct PresignedRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;  // headers the holder must send (signed), "host" aside
};

// Longest lifetime of a presigned request.
inline constexpr std::chrono::seconds kMaxPresignLifetime{604800};

class S3Client {
 public:
  explicit S3Client(ClientConfig config);
  // Credentials from the standard chain, loaded at the first request (not here) and renewed
  // before they expire; the region as given (the chain's when empty). Fails only without a region.
  static S3Result<S3Client> from_environment(std::string region, std::optional<std::string> endpoint);

  const std::string& region() const { return config_.region; }

  common::async::Task<S3Result<void>> head_bucket(std::string bucket) const;
  common::async::Task<S3Result<void>> put_object(PutObjectInput input) const;
  common::async::Task<S3Result<GetObjectOutput>> get_object(std::string bucket, std::string key) const;
  common::async::Task<S3Result<ObjectHead>> head_object(std::string bucket, std::string key) const;
  common::async::Task<S3Result<void>> delete_object(std::string bucket, std::string key) const;
  // One page of at most `max_keys` (≤ 1000) keys beginning with `prefix`.
  common::async::Task<S3Result<ListPage>> list_objects_v2(std::string bucket, std::string prefix, int max_keys,
                                                          std::optional<std::string> continuation_token) const;
  // The new upload's id (nullopt when the answer carries none).
  common::async::Task<S3Result<std::optional<std::string>>> create_multipart_upload(
      std::string bucket, std::string key, std::optional<std::string> content_type,
      std::map<std::string, std::string> metadata) const;
  // The part's entity tag (nullopt when the answer carries none).
  common::async::Task<S3Result<std::optional<std::string>>> upload_part(std::string bucket, std::string key,
                                                                        std::string upload_id, int part_number,
                                                                        std::vector<std::uint8_t> body) const;
  // Fails also on a 200 answer that carries an error document.
  common::async::Task<S3Result<void>> complete_multipart_upload(std::string bucket, std::string key,
                                                                std::string upload_id,
                                                                std::vector<CompletedPart> parts) const;
  common::async::Task<S3Result<void>> abort_multipart_upload(std::string bucket, std::string key,
                                                             std::string upload_id) const;

  // Presigned GetObject / PutObject (content type and length signed). Lifetimes above one week
  // are refused with a Construction error.
  S3Result<PresignedRequest> presign_get(const std::string& bucket, const std::string& key,
                                         std::chrono::seconds expires) const;
  S3Result<PresignedRequest> presign_put(const std::string& bucket, const std::string& key,
                                         const std::string& content_type, std::uint64_t content_length,
                                         std::chrono::seconds expires) const;

 private:
  struct Target {
    std::string scheme_host;  // "https://host:port"
    std::string host;         // "host:port" as the Host header
    std::string path;         // encoded
  };
  Target target(const std::string& bucket, const std::string* key) const;
  S3Result<HttpResponse> send(const std::string& method, const Target& target, Pairs query, Pairs headers,
                              std::span<const std::uint8_t> body) const;
  std::chrono::system_clock::time_point now() const;
  // The credentials to sign with now (may load them: blocking).
  S3Result<Credentials> credentials() const;

  ClientConfig config_;
};

// The fields of HeadObject/GetObject answer headers.
ObjectHead object_head_from(const HttpResponse& response);

}  // namespace platform::storage::s3_client
