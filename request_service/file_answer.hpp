// File answers of the request service: FileResolverType, the one resolver chosen at start-up
// (directory or S3) behind a shared handle, and build_file_response, a resolved file as a whole
// 200 reply. Copies of a FileResolverType share their resolver and its cache; both are usable
// from any number of request tasks at once.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "common/http/reply.hpp"
#include "site/file_resolver.hpp"
#include "site/file_resolver/file_system.hpp"
#include "site/file_resolver/s3.hpp"

namespace request_service::service {

class FileResolverType {
 public:
  using FileSystem = std::shared_ptr<const site::file_resolver::FileSystemResolver>;
  using S3 = std::shared_ptr<const site::file_resolver::S3Resolver>;

  FileResolverType(FileSystem resolver) : resolver_(std::move(resolver)) {}
  FileResolverType(S3 resolver) : resolver_(std::move(resolver)) {}

  // The held resolver's answer, unchanged.
  common::async::Task<site::error::ServerResult<site::file_resolver::ResolvedFile>> resolve(
      std::string path, const platform::tenant::TenantContext* tenant) const;

  const std::variant<FileSystem, S3>& resolver() const { return resolver_; }

 private:
  std::variant<FileSystem, S3> resolver_;
};

static_assert(site::file_resolver::FileResolver<FileResolverType>);

// A 200 reply with the file whole: "content-type", "content-length", then "etag",
// "cache-control" and "last-modified" when the metadata has them, in that order. The body shares
// the file's buffer. Request headers (If-None-Match, Range) are not consulted. The HTTP layer
// writes the framing header (content-length) itself, after the others.
common::http::Reply build_file_response(site::file_resolver::ResolvedFile file);

}  // namespace request_service::service
