// FileSystemResolver: static files read from a directory (the build directory, or a tenant's own
// deployment directory), whole, on the blocking pool, with entity tag, content type and
// Cache-Control, kept 60 s in the resolver's own cache. Shared by all request tasks; resolve()
// may run on any number of threads at once. Nothing outside the base directory is ever read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "site/file_resolver.hpp"
#include "site/file_resolver/file_cache.hpp"

namespace site::file_resolver {

class FileSystemResolver {
 public:
  static constexpr std::chrono::seconds kTtl{60};

  // Touches no file; a missing or unreadable root shows when files are resolved.
  explicit FileSystemResolver(std::filesystem::path root, FileCacheOptions cache = {});

  // Where a request path leads: the base directory (the tenant's deployment path when it has
  // one, else the root) and the path beneath it (leading '/' removed, otherwise as given).
  struct Location {
    std::string base;
    std::string relative;
    std::filesystem::path path() const { return std::filesystem::path(base) / relative; }
  };
  // Nothing for a path that could leave the base: a ".." segment or a NUL byte (in the path or
  // in the deployment path).
  std::optional<Location> resolve_path(std::string_view request_path,
                                       const platform::tenant::TenantContext* tenant) const;

  // The file, from the cache or read now. StaticFileNotFound (with the request path) for a
  // refused path, a missing file, a directory or other non-regular file, or a symbolic link that
  // leads out of the base; FileSystem for any other failure (permission, I/O).
  common::async::Task<ServerResult<ResolvedFile>> resolve(std::string path,
                                                          const platform::tenant::TenantContext* tenant) const;

  const std::filesystem::path& root() const { return root_; }
  const FileCache& cache() const { return *cache_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<FileCache> cache_;
};

static_assert(FileResolver<FileSystemResolver>);

// How a file is opened beneath its base: by the kernel (openat2 with RESOLVE_BENEATH, links
// followed while they stay inside), or, where the kernel lacks that, by a walk that opens one
// component at a time and refuses every symbolic link.
enum class BeneathOpen { Kernel, Walk };

// Reads the regular file `relative` beneath the directory `base` without following any symbolic
// link out of it (blocking). Errors as for FileSystemResolver::resolve, naming `request_path`.
ServerResult<std::string> read_beneath(const std::string& base, const std::string& relative,
                                       const std::string& request_path, BeneathOpen how = BeneathOpen::Kernel);

}  // namespace site::file_resolver
