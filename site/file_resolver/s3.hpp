// S3Resolver: static files read whole from the objects of one S3 bucket (under a tenant's
// deployment prefix or a configured prefix), their stored headers as the response metadata, kept
// 300 s in the resolver's own cache. One shared client; resolve() may run on any number of
// threads at once. Log lines never carry credentials, signatures or presigned links.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/storage/s3_client/client.hpp"
#include "site/file_resolver.hpp"
#include "site/file_resolver/file_cache.hpp"

namespace site::file_resolver {

class S3Resolver {
 public:
  using S3Client = platform::storage::s3_client::S3Client;
  using S3Error = platform::storage::s3_client::S3Error;
  static constexpr std::chrono::seconds kTtl{300};

  // A client from the standard configuration (credential chain and region of the environment).
  // Contacts nothing; when no client can be built, every fetch fails with that reason.
  S3Resolver(std::string bucket, std::optional<std::string> prefix, FileCacheOptions cache = {});
  // With a client made by the caller (for example for an S3-compatible endpoint).
  S3Resolver(std::string bucket, std::optional<std::string> prefix, S3Client client, FileCacheOptions cache = {});

  // The object key of a request path: leading '/' removed, then under the tenant's deployment
  // path (its trailing '/' removed) or else under the prefix as configured. Nothing for a path
  // that could name another key than it reads as (a ".." segment, a NUL byte) or names no
  // object at all (nothing left after the leading '/').
  std::optional<std::string> resolve_key(std::string_view path, const platform::tenant::TenantContext* tenant) const;

  // The object, from the cache (keyed by the tenant and the request path as passed) or fetched
  // now. StaticFileNotFound (with the request path) for a refused path; S3 with "Failed to get S3
  // object (bucket: B, key: K): REASON" for any failed fetch, a missing object included, and
  // "Failed to read S3 object body (key: K): REASON" when the object's body arrives cut short.
  common::async::Task<ServerResult<ResolvedFile>> resolve(std::string path,
                                                          const platform::tenant::TenantContext* tenant) const;

  const std::string& bucket() const { return bucket_; }
  const std::optional<std::string>& prefix() const { return prefix_; }
  const FileCache& cache() const { return *cache_; }

 private:
  std::string bucket_;
  std::optional<std::string> prefix_;
  std::optional<S3Client> client_;
  S3Error client_error_;  // why client_ is empty
  std::shared_ptr<FileCache> cache_;
};

static_assert(FileResolver<S3Resolver>);

// The short reason that ends an S3 error message: "service error", "dispatch failure",
// "response error", "request has timed out" or "failed to construct request" for a failed
// request; "streaming error" or "IO error" for a body that could not be read whole.
std::string_view s3_failure_reason(const platform::storage::s3_client::S3Error& error);

}  // namespace site::file_resolver
