/*
 * Passes each lookup to the one resolver the variant holds, and turns a resolved file into a reply
 * with its metadata as headers.
 */
#include "request_service/file_answer.hpp"

namespace request_service::service {

// The task keeps `path` itself but only pointers to `tenant` and this object, so both must live
// until it ends.
common::async::Task<site::error::ServerResult<site::file_resolver::ResolvedFile>> FileResolverType::resolve(
    std::string path, const platform::tenant::TenantContext* tenant) const {
  if (auto* fs = std::get_if<FileSystem>(&resolver_)) co_return co_await (*fs)->resolve(std::move(path), tenant);
  co_return co_await std::get<S3>(resolver_)->resolve(std::move(path), tenant);
}

common::http::Reply build_file_response(site::file_resolver::ResolvedFile file) {
  auto& m = file.metadata;
  // The reply holds the file's buffer: nothing is copied.
  auto reply = common::http::Reply::bytes(200, common::http::SharedBytes::of(std::move(file.content)),
                                          m.content_type);
  // The size is taken from the metadata because the content has been moved into the reply by now.
  reply.header("content-length", std::to_string(m.size));
  if (m.etag) reply.header("etag", std::move(*m.etag));
  if (m.cache_control) reply.header("cache-control", std::move(*m.cache_control));
  if (m.last_modified) reply.header("last-modified", std::move(*m.last_modified));
  return reply;
}

}  // namespace request_service::service
