// ManifestLoader: fetches "manifest.json" through a file resolver, reads it strictly, checks its
// version and runtime, and keeps it. One task uses a loader at a time (a load holds it throughout);
// once loaded it never reads the file again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/task.hpp"
#include "platform/tenant.hpp"
#include "site/error.hpp"
#include "site/manifest.hpp"

namespace site::manifest {

using error::ServerError;
using error::ServerResult;

class ManifestLoader {
 public:
  // The manifest file's name as asked of the resolver.
  static constexpr std::string_view k_file_name = "manifest.json";

  // The stored manifest, else asks `resolver` for "manifest.json" (with `tenant`, passed on as
  // is) and reads it. A resolver failure comes back unchanged; bad bytes, a reading error or a
  // failed check give InvalidManifest, and the loader stays empty.
  template <class Resolver>
  common::async::Task<ServerResult<const Manifest*>> load_with_resolver(const Resolver& resolver,
                                                                        const platform::tenant::TenantContext* tenant);

  // Reads and checks manifest bytes and stores the result (the part of a load after the fetch).
  ServerResult<const Manifest*> load_from_bytes(std::string_view bytes);

  // Version 2 and runtime "brisendal", else InvalidManifest naming the first that differs.
  static ServerResult<void> validate_manifest(const Manifest& manifest);

  const std::optional<Manifest>& manifest() const { return manifest_; }

 private:
  std::optional<Manifest> manifest_;
};

template <class Resolver>
common::async::Task<ServerResult<const Manifest*>> ManifestLoader::load_with_resolver(
    const Resolver& resolver, const platform::tenant::TenantContext* tenant) {
  if (manifest_) co_return &*manifest_;
  auto file = co_await resolver.resolve(std::string(k_file_name), tenant);
  if (!file.ok()) co_return common::Err(std::move(file).error());
  co_return load_from_bytes(file->bytes());
}

}  // namespace site::manifest
