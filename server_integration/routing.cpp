/*
 * Looks a path up under the shared lock and, on a miss with room left, stores the computed
 * decision under the exclusive one.
 */
#include "server_integration/routing.hpp"

namespace server_integration::routing {

common::async::Task<RouteDecision> Router::route(std::string_view path) {
  {
    // The block ends the shared lock before lock_.write(), which would otherwise wait for this
    // same task.
    auto read = lock_.try_read();
    if (!read) read = co_await lock_.read();
    if (auto hit = cache_.find(path); hit != cache_.end()) co_return hit->second;
    if (cache_.size() >= k_cache_capacity) {
      read->unlock();
      co_return manifest_.route_decision(path);
    }
  }
  RouteDecision decision = manifest_.route_decision(path);
  auto write = co_await lock_.write();
  // Checked again because other tasks may have filled the cache between the two locks; try_emplace
  // keeps an entry that one of them added first.
  if (cache_.size() < k_cache_capacity) cache_.try_emplace(std::string(path), decision);
  co_return decision;
}

common::async::Task<std::size_t> Router::cached_paths() {
  auto read = co_await lock_.read();
  co_return cache_.size();
}

}  // namespace server_integration::routing
