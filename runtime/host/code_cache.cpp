#include "runtime/host/code_cache.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/digest.hpp"

namespace runtime::host::code_cache {

namespace {
struct Store {
  std::mutex mutex;
  std::unordered_map<std::string, Data> entries;  // guarded by mutex
  std::deque<std::string> order;                  // insertion order, guarded by mutex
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
    s.order.pop_front();
  }
}

std::size_t hits() { return g_hits.load(std::memory_order_relaxed); }
void count_hit() { g_hits.fetch_add(1, std::memory_order_relaxed); }

}  // namespace runtime::host::code_cache
