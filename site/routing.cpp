/*
 * Caches route decisions in linked chains, one per hash bucket: decide searches the path's chain,
 * asks the manifest on a miss, then prepends the result while there is room.
 */
#include "site/routing.hpp"

#include <functional>

namespace site::routing {

Router::~Router() {
  for (auto& bucket : buckets_) {
    // Relaxed loads are enough because no other thread may still use the router while it is being
    // destroyed.
    const Entry* e = bucket.load(std::memory_order_relaxed);
    while (e) delete std::exchange(e, e->next);
  }
}

const Router::Entry* Router::find(std::size_t bucket, std::string_view path) const {
  for (const Entry* e = buckets_[bucket].load(std::memory_order_acquire); e; e = e->next) {
    if (e->path == path) return e;
  }
  return nullptr;
}

RouteDecision Router::decide(std::string_view path) {
  const std::size_t bucket = std::hash<std::string_view>{}(path) % k_buckets;
  if (const Entry* hit = find(bucket, path)) return hit->decision;
  RouteDecision decision = manifest_.route_decision(path);
  if (size_.load(std::memory_order_relaxed) >= k_cache_capacity) return decision;
  std::lock_guard lock(insert_mutex_);
  // Another task may have cached the path meanwhile, or filled the cache.
  if (find(bucket, path) || size_.load(std::memory_order_relaxed) >= k_cache_capacity) return decision;
  // The entry is complete, including its link to the old head, before the release store publishes
  // it; the acquire load in find pairs with that store.
  auto* entry = new Entry{std::string(path), decision, buckets_[bucket].load(std::memory_order_relaxed)};
  buckets_[bucket].store(entry, std::memory_order_release);
  size_.fetch_add(1, std::memory_order_relaxed);
  return decision;
}

common::async::Task<RouteDecision> Router::route(std::string_view path) { co_return decide(path); }

common::async::Task<std::size_t> Router::cached_paths() { co_return size_.load(std::memory_order_relaxed); }

}  // namespace site::routing
