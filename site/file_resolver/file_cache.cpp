/*
 * Keeps resolved files in memory, bounded by age and by total charged bytes. A map finds entries
 * by key while a list records insertion order, and the two must change together with the byte
 * total under the exclusive lock. Lookups take a shared lock and remove nothing; cleanup happens
 * on insert.
 */
#include "site/file_resolver/file_cache.hpp"

#include <mutex>

namespace site::file_resolver {

namespace {

std::uint64_t charge_of(const std::string& key, const ResolvedFile& file) {
  const auto& m = file.metadata;
  auto opt = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  return FileCache::kEntryOverhead + key.size() + file.content->size() + m.content_type.size() +
         opt(m.last_modified) + opt(m.etag) + opt(m.cache_control);
}

}  // namespace

FileCache::FileCache(Clock::duration ttl, FileCacheOptions options)
    : ttl_(ttl),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::shared_ptr<const Clock>(Clock::steady())) {}

std::optional<ResolvedFile> FileCache::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An expired entry is just hidden here. With a ttl of 60 s it misses from 60 s on, but stays
  // charged until an insert evicts it, by age from 120 s.
  if (clock_->now() - it->second.inserted_at >= ttl_) return std::nullopt;
  return it->second.file;
}

void FileCache::insert(std::string key, ResolvedFile file) {
  const bool cacheable = file.content->size() <= options_.max_entry_bytes;
  std::unique_lock lock(mutex_);
  const auto now = clock_->now();
  // The old entry goes even when the new file is too large to cache, so stale content is not
  // served.
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
  if (cacheable) {
    // Computed before key and file are moved from.
    std::uint64_t charge = charge_of(key, file);
    auto [it, inserted] = entries_.emplace(std::move(key), Entry{std::move(file), now, charge, {}});
    // The list points at the map's own key, so that key must keep its address while the entry
    // lives.
    it->second.order = order_.insert(order_.end(), &it->first);
    charged_ += charge;
  }
  // Entries leave oldest first: first those at least twice the ttl old, then while the cache
  // holds more than its bound.
  while (!order_.empty()) {
    auto oldest = entries_.find(*order_.front());
    bool expired = now - oldest->second.inserted_at >= 2 * ttl_;
    if (!expired && charged_ <= options_.max_total_bytes) break;
    erase(oldest);
  }
}

void FileCache::erase(Map::iterator it) {
  // The entry goes last, since it holds the charge and the list position used here.
  charged_ -= it->second.charge;
  order_.erase(it->second.order);
  entries_.erase(it);
}

std::size_t FileCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::uint64_t FileCache::charged_bytes() const {
  std::shared_lock lock(mutex_);
  return charged_;
}

bool FileCache::holds(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return entries_.find(key) != entries_.end();
}

}  // namespace site::file_resolver
