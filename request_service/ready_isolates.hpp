// ReadyIsolates: fresh isolates prepared before their request arrives, each waiting for exactly
// one request of the tenant (and platform services, and limits) it was made for. Each holds its
// admission place, so prepared and running isolates together stay within the server's bound.
// Thread-safe: shared by every request task of a pool and the tasks that prepare isolates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "request_service/isolated_worker.hpp"

namespace request_service::ready_isolates {

using isolated_worker::IsolatedWorker;

// What a prepared isolate is good for: one tenant, one platform-services object and the limits
// its runtime was made with. The address is only compared; the prepared worker keeps its object.
struct ReadyKey {
  std::string tenant_id;
  const void* platform = nullptr;
  std::uint64_t memory_limit_mb = 0;
  std::uint64_t cpu_time_limit_ms = 0;
  bool operator==(const ReadyKey&) const = default;
};

class ReadyIsolates {
 public:
  // At most `per_key` isolates ready or being prepared for one key, `total` for all keys.
  ReadyIsolates(std::size_t per_key, std::size_t total) : per_key_(per_key), total_(total) {}
  ReadyIsolates(const ReadyIsolates&) = delete;
  ReadyIsolates& operator=(const ReadyIsolates&) = delete;
  ~ReadyIsolates() { close(); }

  // A prepared isolate for `key`, taken out (the oldest first); none when there is none.
  std::optional<IsolatedWorker> take(const ReadyKey& key);

  // Claims a slot for one more isolate for `key`; false when the bounds are reached, the set is
  // closed or preparing failed for the key since a request of the key last succeeded. Each
  // claim ends with put(), give_back() or failed().
  bool claim(const ReadyKey& key);
  // Ends a claim with its prepared isolate; after close() the isolate is shut down instead.
  void put(const ReadyKey& key, IsolatedWorker worker);
  // Ends a claim without an isolate.
  void give_back(const ReadyKey& key);
  // Ends a claim whose preparation failed: nothing more is prepared for `key` until succeeded().
  void failed(const ReadyKey& key);
  // A request of the key's tenant and platform services ran in an isolate made on demand:
  // preparing for them may be tried again (whatever the limits).
  void succeeded(const ReadyKey& key);

  // Shuts down every isolate waiting (their places return to admission).
  void discard_all();
  // As discard_all, and nothing is prepared any more: later puts shut their isolate down.
  void close();

  // Isolates waiting now, and how many take() has handed out so far.
  std::size_t ready_count() const;
  std::size_t taken_count() const;

 private:
  struct Entry {
    ReadyKey key;
    IsolatedWorker worker;
  };
  std::size_t claims_for(const ReadyKey& key) const;  // lock held

  const std::size_t per_key_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::vector<Entry> ready_;       // oldest first
  std::vector<ReadyKey> claimed_;  // being prepared
  std::vector<ReadyKey> failed_;   // whose last preparation failed
  bool closed_ = false;
  std::size_t taken_ = 0;
};

}  // namespace request_service::ready_isolates
