/*
 * Holds prepared isolates and tracks those still being prepared. A preparing task starts with
 * claim(); put() turns the claim into a ready entry, while give_back() and failed() just end it.
 * take() hands a ready isolate to a request, and a key in failed_ blocks further claims. One mutex
 * guards the lists, and workers are shut down outside it.
 */
#include "request_service/ready_isolates.hpp"

#include <algorithm>

namespace request_service::ready_isolates {

std::optional<IsolatedWorker> ReadyIsolates::take(const ReadyKey& key) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(ready_.begin(), ready_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == ready_.end()) return std::nullopt;
  IsolatedWorker worker = std::move(it->worker);
  ready_.erase(it);
  ++taken_;
  return worker;
}

// Takes no lock itself: claim() already holds the mutex, which is not recursive.
std::size_t ReadyIsolates::claims_for(const ReadyKey& key) const {
  const auto ready = std::count_if(ready_.begin(), ready_.end(),
                                   [&](const Entry& e) { return e.key == key; });
  const auto claimed = std::count(claimed_.begin(), claimed_.end(), key);
  return static_cast<std::size_t>(ready + claimed);
}

bool ReadyIsolates::claim(const ReadyKey& key) {
  std::lock_guard lock(mutex_);
  // Ready and claimed count together: with per_key_ at 2, one of each makes 2 >= 2 and refuses a
  // third.
  if (closed_ || ready_.size() + claimed_.size() >= total_ || claims_for(key) >= per_key_ ||
      std::find(failed_.begin(), failed_.end(), key) != failed_.end())
    return false;
  claimed_.push_back(key);
  return true;
}

void ReadyIsolates::give_back(const ReadyKey& key) {
  std::lock_guard lock(mutex_);
  // Erases one match only, since a key can have several claims open.
  if (auto it = std::find(claimed_.begin(), claimed_.end(), key); it != claimed_.end())
    claimed_.erase(it);
}

void ReadyIsolates::failed(const ReadyKey& key) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(claimed_.begin(), claimed_.end(), key); it != claimed_.end())
    claimed_.erase(it);
  // Bounded: the oldest failure is forgotten first.
  constexpr std::size_t k_max_failed = 64;
  if (std::find(failed_.begin(), failed_.end(), key) != failed_.end()) return;
  if (failed_.size() >= k_max_failed) failed_.erase(failed_.begin());
  failed_.push_back(key);
}

void ReadyIsolates::succeeded(const ReadyKey& key) {
  std::lock_guard lock(mutex_);
  // Compares without the limits, so failures recorded at 128 and 256 MB for one tenant and
  // platform both go.
  std::erase_if(failed_, [&](const ReadyKey& k) {
    return k.tenant_id == key.tenant_id && k.platform == key.platform;
  });
}

void ReadyIsolates::put(const ReadyKey& key, IsolatedWorker worker) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = std::find(claimed_.begin(), claimed_.end(), key); it != claimed_.end())
      claimed_.erase(it);
    // Checked under the same lock as the insertion, so no entry is added once closed_ is set.
    if (!closed_) {
      ready_.push_back(Entry{key, std::move(worker)});
      return;
    }
  }
  worker.shutdown();
}

void ReadyIsolates::discard_all() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(ready_);
  }
  // Shut down outside the lock: each gives back its admission place.
  for (Entry& e : taken) e.worker.shutdown();
}

void ReadyIsolates::close() {
  {
    std::lock_guard lock(mutex_);
    // Set before the sweep; otherwise a put() just after it would leave an isolate waiting.
    closed_ = true;
  }
  discard_all();
}

std::size_t ReadyIsolates::ready_count() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::size_t ReadyIsolates::taken_count() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace request_service::ready_isolates
