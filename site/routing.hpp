// Router: the route decisions of one manifest, with a cache of the decisions for up to 1000
// distinct request paths. Shared by every request task: the cache is an insert-only table whose
// hits are read without any lock (entries are published with release stores and never change or
// leave while the router lives); only inserts take a mutex, and no lock is held while a decision
// is computed (the manifest never changes).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "site/manifest.hpp"

namespace site::routing {

using manifest::Manifest;
using manifest::RouteDecision;

class Router {
 public:
  static constexpr std::size_t k_cache_capacity = 1000;

  explicit Router(Manifest manifest) : manifest_(std::move(manifest)) {}
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The decision for `path` exactly as given (the cache key is the text before normalisation).
  // Paths past the cache's capacity are decided afresh on every call; cached entries are never
  // replaced or dropped. Never waits: a hit takes no lock.
  RouteDecision decide(std::string_view path);
  // decide() as a task, for callers that await it. `path` must stay valid until the task ends.
  common::async::Task<RouteDecision> route(std::string_view path);

  const Manifest& manifest() const { return manifest_; }
  // Number of cached paths.
  common::async::Task<std::size_t> cached_paths();

 private:
  struct Entry {
    std::string path;
    RouteDecision decision;
    const Entry* next;  // the entry published before it in the same bucket
  };
  // More buckets than entries, so chains stay short.
  static constexpr std::size_t k_buckets = 2048;

  const Entry* find(std::size_t bucket, std::string_view path) const;

  const Manifest manifest_;
  std::array<std::atomic<const Entry*>, k_buckets> buckets_{};
  std::atomic<std::size_t> size_{0};
  std::mutex insert_mutex_;  // one insert at a time (readers never take it)
};

}  // namespace site::routing
