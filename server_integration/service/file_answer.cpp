/*
 * Forwards a file lookup to whichever resolver the variant holds, file system or S3.
 */
#include "server_integration/service/file_answer.hpp"

namespace server_integration::service {

common::async::Task<error::ServerResult<file_resolver::ResolvedFile>> FileResolverType::resolve(
    std::string path, const platform::tenant::TenantContext* tenant) const {
  if (auto* fs = std::get_if<FileSystem>(&resolver_)) co_return co_await (*fs)->resolve(std::move(path), tenant);
  // Whatever is not FileSystem must be S3 here, as std::get throws on a mismatch.
  co_return co_await std::get<S3>(resolver_)->resolve(std::move(path), tenant);
}

}  // namespace server_integration::service
