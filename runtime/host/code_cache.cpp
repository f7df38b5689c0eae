#include "runtime/host/code_cache.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/digest.hpp"

namespace runtime::host::code_cache {

namespace {
// The routes served by isolates of one key, and the caches taken for it.
struct Routes {
  std::unordered_set<std::string> seen;
  std::size_t takes = 0;
};
struct Store {
  std::mutex mutex;
  std::unordered_map<std::string, Data> entries;  // guarded by mutex
  std::deque<std::string> order;                  // insertion order, guarded by mutex
  std::unordered_map<std::string, Routes> routes;  // guarded by mutex, dropped with the entry
};
Store& store_instance() {
  static Store* s = new Store();  // never destroyed: worker threads may outlive static teardown
  return *s;
}
std::atomic<std::size_t> g_hits{0};
}  // namespace

std::string key_of(std::string_view source) { return common::digest::sha256_hex(source); }

Data find(const std::string& key) {
  Store& s = store_instance();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(key);
  return it == s.entries.end() ? nullptr : it->second;
}

void store(const std::string& key, Data data) {
  if (!data || data->empty()) return;
  Store& s = store_instance();
  std::lock_guard lock(s.mutex);
  if (!s.entries.emplace(key, std::move(data)).second) return;
  s.order.push_back(key);
  while (s.order.size() > k_max_entries) {
    s.entries.erase(s.order.front());
    s.routes.erase(s.order.front());
    s.order.pop_front();
  }
}

void replace(const std::string& key, Data data) {
  if (!data || data->empty()) return;
  {
    Store& s = store_instance();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) {
      std::swap(it->second, data);  // the old cache is released after the lock
      return;
    }
  }
  store(key, std::move(data));
}

bool note_route(const std::string& key, std::string_view route) {
  Store& s = store_instance();
  std::lock_guard lock(s.mutex);
  Routes& r = s.routes[key];
  if (r.takes >= k_max_takes || r.seen.size() >= k_max_routes) return false;
  if (!r.seen.emplace(route).second) return false;
  ++r.takes;
  return true;
}

std::size_t hits() { return g_hits.load(std::memory_order_relaxed); }
void count_hit() { g_hits.fetch_add(1, std::memory_order_relaxed); }

}  // namespace runtime::host::code_cache
