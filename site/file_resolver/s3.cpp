#include "site/file_resolver/s3.hpp"

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "site/file_resolver/content_type.hpp"
#include "site/file_resolver/http_date.hpp"
#include "site/file_resolver/request_path.hpp"

namespace site::file_resolver {

using common::Err;
using common::async::Task;
using platform::storage::s3_client::S3Error;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::log::get("server_integration::file_resolver");
  return log;
}

// The cache key of a request: the tenant's id and the request path as passed, a NUL between
// them. A path that reaches the cache never holds a NUL, so no tenant's key can be spelled by
// another tenant's (or by a request without a tenant) whatever the ids hold.
std::string cache_key(std::string_view path, const platform::tenant::TenantContext* tenant) {
  if (!tenant) return std::string(path);
  std::string key;
  key.reserve(tenant->tenant_id.size() + 1 + path.size());
  key.append(tenant->tenant_id).push_back('\0');
  key.append(path);
  return key;
}

// The cache key as it is logged: "tenant:path".
std::string printable_key(std::string_view path, const platform::tenant::TenantContext* tenant) {
  return tenant ? fmt::format("{}:{}", tenant->tenant_id, path) : std::string(path);
}

}  // namespace

std::string_view s3_failure_reason(const S3Error& error) {
  switch (error.kind) {
    case S3Error::Kind::Construction: return "failed to construct request";
    case S3Error::Kind::Timeout: return "request has timed out";
    case S3Error::Kind::Dispatch: return "dispatch failure";
    case S3Error::Kind::Response: return "response error";
    case S3Error::Kind::BodyStream: return "streaming error";
    case S3Error::Kind::BodyIo: return "IO error";
    case S3Error::Kind::Service: break;
  }
  return "service error";
}

S3Resolver::S3Resolver(std::string bucket, std::optional<std::string> prefix, FileCacheOptions cache)
    : bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      cache_(std::make_shared<FileCache>(kTtl, std::move(cache))) {
  auto client = S3Client::from_environment("", std::nullopt);
  if (client) {
    client_.emplace(std::move(*client));
  } else {
    client_error_ = std::move(client).error();
  }
}

S3Resolver::S3Resolver(std::string bucket, std::optional<std::string> prefix, S3Client client, FileCacheOptions cache)
    : bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      client_(std::move(client)),
      cache_(std::make_shared<FileCache>(kTtl, std::move(cache))) {}

std::optional<std::string> S3Resolver::resolve_key(std::string_view path,
                                                   const platform::tenant::TenantContext* tenant) const {
  std::string_view relative = without_leading_slashes(path);
  // An empty key would address the bucket itself (a listing), never a file.
  if (relative.empty() || escapes_its_base(relative)) return std::nullopt;
  std::string key;
  if (tenant && tenant->deployment_path) {
    std::string_view deployment = *tenant->deployment_path;
    while (deployment.ends_with('/')) deployment.remove_suffix(1);
    key = fmt::format("{}/{}", deployment, relative);
    logger()->debug("S3 resolver: Resolved key with deployment_path - Input: {}, Deployment path: {}, Resolved: {}",
                    path, *tenant->deployment_path, key);
  } else if (prefix_) {
    key = fmt::format("{}/{}", *prefix_, relative);
    logger()->debug("S3 resolver: Resolved key with prefix - Input: {}, Prefix: {}, Resolved: {}", path, *prefix_,
                    key);
  } else {
    key = std::string(relative);
    logger()->debug("S3 resolver: Resolved key without prefix - Input: {}, Resolved: {}", path, key);
  }
  if (key.find('\0') != std::string::npos) return std::nullopt;
  return key;
}

Task<ServerResult<ResolvedFile>> S3Resolver::resolve(std::string path,
                                                     const platform::tenant::TenantContext* tenant) const {
  // Refused paths are answered before the cache is looked at: they are never in it.
  auto key = resolve_key(path, tenant);
  if (!key) co_return Err(ServerError::static_file_not_found(std::move(path)));
  std::string cached_as = cache_key(path, tenant);
  if (auto hit = cache_->get(cached_as)) {
    logger()->debug("S3 resolver: Cache hit for key: {}", printable_key(path, tenant));
    co_return std::move(*hit);
  }
  logger()->info("S3 resolver: Attempting to fetch from S3 - Bucket: {}, Key: {}, Original path: {}", bucket_, *key,
                 path);
  if (tenant) {
    logger()->debug("S3 resolver: Tenant context - ID: {}, Deployment path: {}", tenant->tenant_id,
                    tenant->deployment_path ? common::debug_quote(*tenant->deployment_path) : std::string("None"));
  }

  platform::storage::s3_client::S3Result<platform::storage::s3_client::GetObjectOutput> fetched = Err(client_error_);
  // Kept out of a conditional expression: g++ 12 destroys a co_await temporary there twice.
  if (client_) fetched = co_await client_->get_object(bucket_, *key);
  if (!fetched && fetched.error().is_body_failure()) {
    // The object was found and its answer began; its body did not arrive whole.
    logger()->error("S3 resolver: Failed to read object body - Key: {}, Error: {}", *key,
                    fetched.error().description());
    co_return Err(ServerError::s3(fmt::format("Failed to read S3 object body (key: {}): {}", *key,
                                              s3_failure_reason(fetched.error()))));
  }
  if (!fetched) {
    // description() holds the kind, status and S3's error code and message: never a secret.
    logger()->error("S3 resolver: Failed to get object from S3 - Bucket: {}, Key: {}, Error: {}", bucket_, *key,
                    fetched.error().description());
    co_return Err(ServerError::s3(fmt::format("Failed to get S3 object (bucket: {}, key: {}): {}", bucket_, *key,
                                              s3_failure_reason(fetched.error()))));
  }
  auto& object = *fetched;
  logger()->info("S3 resolver: Successfully fetched object - Key: {}, Size: {} bytes", *key, object.body.size());

  ResolvedFile file;
  file.content = std::make_shared<const std::string>(object.body.begin(), object.body.end());
  auto& head = object.head;
  file.metadata.content_type = head.content_type ? std::move(*head.content_type) : std::string(kOctetStream);
  if (head.last_modified) file.metadata.last_modified = http_date(*head.last_modified);
  file.metadata.etag = std::move(head.etag);
  file.metadata.cache_control = std::move(head.cache_control);
  file.metadata.size = file.content->size();
  cache_->insert(std::move(cached_as), file);
  co_return file;
}

}  // namespace site::file_resolver
