// Router: the route decisions of one manifest, with a cache of the decisions for up to 1000
// distinct request paths. Shared by every request task: cache hits are served under the shared
// side of an async reader-writer lock, only inserts take the exclusive side, and no lock is held
// while a decision is computed (the manifest never changes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/async/rw_lock.hpp"
#include "common/async/task.hpp"
#include "server_integration/manifest.hpp"

namespace server_integration::routing {

using manifest::Manifest;
using manifest::RouteDecision;

class Router {
 public:
  static constexpr std::size_t k_cache_capacity = 1000;

  explicit Router(Manifest manifest) : manifest_(std::move(manifest)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The decision for `path` exactly as given (the cache key is the text before normalisation).
  // `path` must stay valid until the task ends. Paths past the cache's capacity are decided
  // afresh on every call; cached entries are never replaced or dropped.
  common::async::Task<RouteDecision> route(std::string_view path);

  const Manifest& manifest() const { return manifest_; }
  // Number of cached paths (waits for the shared lock).
  common::async::Task<std::size_t> cached_paths();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  const Manifest manifest_;
  common::async::RwLock lock_;
  std::unordered_map<std::string, RouteDecision, Hash, std::equal_to<>> cache_;  // guarded by lock_
};

}  // namespace server_integration::routing
