// Static files of a deployed build, fetched by path: the resolved-file record, its response
// metadata and the FileResolver interface that the directory and S3 resolvers implement.
// A resolver is shared by every request task at once; a ResolvedFile is an immutable value whose
// content buffer is shared (never copied) by every copy and may be handed to any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "platform/tenant.hpp"
#include "site/error.hpp"

namespace site::file_resolver {

using error::ServerError;
using error::ServerResult;

// Response metadata of a file, each text in the exact form in which it is sent.
struct FileMetadata {
  std::string content_type;                  // always present, without parameters from the table
  std::optional<std::string> last_modified;  // HTTP date (IMF-fixdate), when the source has one
  std::optional<std::string> etag;           // with its double quotes
  std::optional<std::string> cache_control;
  std::uint64_t size = 0;  // bytes in the content
};

struct ResolvedFile {
  // The whole file; never null (empty content is an empty string).
  std::shared_ptr<const std::string> content;
  FileMetadata metadata;

  std::string_view bytes() const { return *content; }
};

// A source of static files. `resolve` takes a request path or file name ("/index.html",
// "manifest.json") and an optional tenant whose deployment it reads instead of the default
// base; it answers the file or a ServerError (StaticFileNotFound, FileSystem, S3).
template <class R>
concept FileResolver = requires(const R& resolver, std::string path, const platform::tenant::TenantContext* tenant) {
  { resolver.resolve(std::move(path), tenant) } -> std::same_as<common::async::Task<ServerResult<ResolvedFile>>>;
};

}  // namespace site::file_resolver
