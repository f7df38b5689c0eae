// FileCache: the in-memory cache of one resolver's files, keyed by what determines the content,
// with a time-to-live on an injectable monotonic clock and a bound on the bytes it holds.
// Thread-safe: lookups share one lock for the lookup and the copy, inserts take it exclusively
// for the insert and the sweep; it is never held across file or network I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/async/clock.hpp"
#include "site/file_resolver.hpp"

namespace site::file_resolver {

struct FileCacheOptions {
  // Bytes the cache may hold at most, counting content, key, metadata and a fixed overhead per
  // entry; the oldest entries leave first when an insert goes past it.
  std::uint64_t max_total_bytes = 256ull << 20;
  // Files larger than this are served but never cached.
  std::uint64_t max_entry_bytes = 32ull << 20;
  // The monotonic clock that ages entries (the steady clock when null).
  std::shared_ptr<const common::async::Clock> clock;
};

class FileCache {
 public:
  using Clock = common::async::Clock;
  // Bytes charged to every entry besides its texts and content.
  static constexpr std::uint64_t kEntryOverhead = 256;

  explicit FileCache(Clock::duration ttl, FileCacheOptions options = {});
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // A copy of the file cached under `key` (its content shared) when the entry is younger than
  // the ttl; nothing otherwise. Expired entries are left for a later insert to sweep.
  std::optional<ResolvedFile> get(std::string_view key) const;
  // Stores `file` under `key`, replacing any entry there (its age starts again), then removes
  // every entry at least twice the ttl old and, past the byte bound, the oldest entries.
  void insert(std::string key, ResolvedFile file);

  Clock::duration ttl() const { return ttl_; }
  // Entries held (expired ones included) and the bytes charged for them.
  std::size_t size() const;
  std::uint64_t charged_bytes() const;
  // Whether an entry, expired or not, is held under `key`.
  bool holds(std::string_view key) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    ResolvedFile file;
    Clock::time_point inserted_at;
    std::uint64_t charge = 0;
    std::list<const std::string*>::iterator order;
  };
  using Map = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

  void erase(Map::iterator it);

  const Clock::duration ttl_;
  const FileCacheOptions options_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::shared_mutex mutex_;
  Map entries_;                        // guarded by mutex_
  std::list<const std::string*> order_;  // keys of entries_, oldest insert first; guarded by mutex_
  std::uint64_t charged_ = 0;          // guarded by mutex_
};

}  // namespace site::file_resolver
