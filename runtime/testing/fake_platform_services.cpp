/*
 * Keeps key-value entries, documents, stored objects and environment maps in memory, and lets a
 * test steer and watch the calls that use them. An asynchronous operation first awaits enter(),
 * which records the call, waits on a gate and then a timer, and reports an injected failure.
 * Without a failure the operation goes on to the maps under mutex_, so its effect appears only
 * after the waits. Setters and inspectors take the same mutex, and inspectors return copies
 * without logging a call. No lock is held over a co_await, since a suspended call must not block
 * the release() that would wake it.
 */
#include "runtime/testing/fake_platform_services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <ctime>

#include "common/async/notify.hpp"

namespace runtime::testing {

namespace {
// The NUL keeps pairs apart that would otherwise join to the same text: "ab" with "c" and "a" with
// "bc" both give "abc" without it. This holds as long as the first part contains no NUL itself.
// Because the tenant comes first, one tenant's keys also lie side by side in the ordered map,
// which storage_list relies on.
std::string slot(const std::string& tenant, const std::string& name) {
  std::string s = tenant;
  s.push_back('\0');
  s += name;
  return s;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The metadata record of a stored object, from the members the caller gave at put.
common::Json metadata_record(const FakePlatformServices::StoredObject& o) {
  const common::Json& m = o.metadata;
  // The fallback also sets the type that is accepted: a member of another type counts as absent,
  // so a contentType of 5 yields "application/octet-stream". Metadata that isn't an object yields
  // the fallbacks.
  auto member = [&](const char* name, common::Json fallback) {
    if (!m.is_object()) return fallback;
    auto it = m.find(name);
    if (it == m.end()) return fallback;
    // A null fallback stands for an optional string, so filename comes out as a string or as null.
    if (fallback.is_null() ? !it->is_string() : it->type() != fallback.type()) return fallback;
    return *it;
  };
  common::Json out = common::Json::object();
  out["content_type"] = member("contentType", "application/octet-stream");
  // Taken from the stored bytes, so a size in the caller's metadata has no effect.
  out["size"] = o.data.size();
  out["uploaded_at"] = o.uploaded_at;
  out["tags"] = member("tags", common::Json::object());
  out["filename"] = member("filename", nullptr);
  out["etag"] = nullptr;
  return out;
}

// A filter that isn't an object, or is an empty one, matches every document. Values are compared
// whole: {"a": {"b": 1}} doesn't match a document whose "a" is {"b": 1, "c": 2}, and an operator
// such as "$gt" is just another member to compare.
bool matches(const common::Json& doc, const common::Json& filter) {
  if (!filter.is_object()) return true;
  for (const auto& [k, v] : filter.items()) {
    auto it = doc.find(k);
    // An absent member is a mismatch even when the filter asks for null.
    if (it == doc.end() || *it != v) return false;
  }
  return true;
}
}  // namespace

// One gate serves the calls held for an op and first argument. The flag is atomic because waiters
// read it without mutex_, and calls share ownership so that the gate outlives its entry in holds_.
struct FakePlatformServices::Gate {
  std::atomic<bool> open{false};
  common::async::Notify opened;
};

void FakePlatformServices::hold(const std::string& op, const std::string& first_arg) {
  std::lock_guard lock(mutex_);
  holds_.insert_or_assign(slot(op, first_arg), std::make_shared<Gate>());
}

void FakePlatformServices::release(const std::string& op, const std::string& first_arg) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    auto it = holds_.find(slot(op, first_arg));
    if (it == holds_.end()) return;
    // Taking the gate out of the map lets later calls pass without waiting, while those already in
    // enter() still hold their own pointer to it.
    gate = std::move(it->second);
    holds_.erase(it);
  }
  // The flag must be set before the wake-up: a woken call re-checks it and would go back to
  // waiting if it were still false.
  gate->open = true;
  gate->opened.notify_waiters();
}

void FakePlatformServices::set_env(const std::string& tenant_id, EnvMap env) {
  std::lock_guard lock(mutex_);
  // Replaces the tenant's whole map; variables from an earlier call aren't merged in.
  env_[tenant_id] = std::move(env);
}

void FakePlatformServices::set_failure(const std::string& op,
                                       std::optional<common::ErrorValue> error) {
  std::lock_guard lock(mutex_);
  if (error)
    failures_.insert_or_assign(op, std::move(*error));
  else
    failures_.erase(op);
}

void FakePlatformServices::set_delay(const std::string& op, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // A zero delay keeps its entry, so later calls still go through a timer that is due at once.
  delays_[op] = delay;
}

std::vector<FakePlatformServices::Call> FakePlatformServices::calls() const {
  std::lock_guard lock(mutex_);
  // Entries stand in the order in which calls arrived, and include calls that are still held or
  // that ended in an injected failure.
  return calls_;
}

int FakePlatformServices::env_calls(const std::string& tenant_id) const {
  std::lock_guard lock(mutex_);
  auto it = env_calls_.find(tenant_id);
  return it == env_calls_.end() ? 0 : it->second;
}

std::optional<common::Json> FakePlatformServices::kv_value(const std::string& tenant_id,
                                                           const std::string& ns,
                                                           const std::string& key) const {
  std::lock_guard lock(mutex_);
  // Uses find() at both levels, so looking at an unknown namespace or key creates nothing and
  // gives nullopt.
  auto t = kv_.find(slot(tenant_id, ns));
  if (t == kv_.end()) return std::nullopt;
  auto e = t->second.find(key);
  if (e == t->second.end()) return std::nullopt;
  return e->second.value;
}

std::optional<std::uint64_t> FakePlatformServices::kv_ttl(const std::string& tenant_id,
                                                          const std::string& ns,
                                                          const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto t = kv_.find(slot(tenant_id, ns));
  if (t == kv_.end()) return std::nullopt;
  auto e = t->second.find(key);
  if (e == t->second.end()) return std::nullopt;
  // An entry stored without a ttl gives nullopt too, just like a missing entry; kv_value tells the
  // two apart. The ttl is only kept for inspection, and kv_get returns the entry whatever its ttl.
  return e->second.ttl;
}

std::optional<FakePlatformServices::StoredObject> FakePlatformServices::object(
    const std::string& tenant_id, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(slot(tenant_id, key));
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<common::Json> FakePlatformServices::documents(const std::string& tenant_id,
                                                          const std::string& collection) const {
  std::lock_guard lock(mutex_);
  auto it = docs_.find(slot(tenant_id, collection));
  // Documents come in insertion order, as inserts append and a delete keeps the order of the rest.
  return it == docs_.end() ? std::vector<common::Json>{} : it->second;
}

// The string arguments are references that must stay valid over the waits. The operations here
// meet this by taking their strings by value, which keeps them in the calling coroutine's frame.
common::async::Task<std::optional<common::ErrorValue>> FakePlatformServices::enter(
    const char* op, const std::string& tenant_id, const std::string& first_arg) {
  std::optional<std::chrono::milliseconds> delay;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any wait, so a test can see in calls() that a held call has arrived before
    // it releases it.
    calls_.push_back({op, tenant_id, first_arg});
    // The delay and gate are copied out on entry. A set_delay() or hold() made afterwards doesn't
    // touch this call.
    if (auto it = delays_.find(op); it != delays_.end()) delay = it->second;
    if (auto it = holds_.find(slot(op, first_arg)); it != holds_.end()) gate = it->second;
  }
  // notify_waiters() keeps one wake-up for a waiter that arrives just after it; the loop
  // re-checks the flag for the others.
  while (gate && !gate->open) co_await gate->opened.notified();
  // The delay starts once the gate is open, so a call that is both held and delayed waits for the
  // two in turn.
  if (delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // The failure is looked up after the waits, unlike the delay and gate: one set while the call is
  // held still makes it fail, and one cleared meanwhile doesn't.
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(op); it != failures_.end()) co_return it->second;
  co_return std::nullopt;
}

// Expands to two statements, and the lock lives until the end of the enclosing body, so it belongs
// at the top level of a method and no co_await may follow it. The lock comes after enter(), which
// takes the same non-recursive mutex. The variables named by the arguments are evaluated only for
// the enter() call.
#define FAKE_ENTER(op, tenant, arg)                   \
  if (auto failure = co_await enter(op, tenant, arg)) \
    co_return common::Err(std::move(*failure));       \
  std::lock_guard lock(mutex_)

using Json = common::Json;
// Needed at namespace scope although the class has the same aliases: a return type written before
// the qualified method name isn't looked up in the class, while the parameter types are.
template <class T>
using Task = common::async::Task<T>;
template <class T>
using PsResult = platform_services::PsResult<T>;

Task<PsResult<std::optional<Json>>> FakePlatformServices::kv_get(std::string tenant_id,
                                                                 std::string ns, std::string key) {
  FAKE_ENTER("kv_get", tenant_id, ns);
  auto t = kv_.find(slot(tenant_id, ns));
  // A missing namespace or key is a success with an empty optional; only an injected failure gives
  // an error.
  if (t == kv_.end()) co_return std::optional<Json>();
  auto e = t->second.find(key);
  if (e == t->second.end()) co_return std::optional<Json>();
  co_return std::optional<Json>(e->second.value);
}

Task<PsResult<void>> FakePlatformServices::kv_put(std::string tenant_id, std::string ns,
                                                  std::string key, Json value,
                                                  std::optional<std::uint64_t> ttl) {
  FAKE_ENTER("kv_put", tenant_id, ns);
  // Replaces value and ttl together, so a put without a ttl drops the one set earlier. The
  // namespace comes into being with its first put.
  kv_[slot(tenant_id, ns)].insert_or_assign(key, KvEntry{std::move(value), ttl});
  co_return PsResult<void>();
}

Task<PsResult<void>> FakePlatformServices::kv_delete(std::string tenant_id, std::string ns,
                                                     std::string key) {
  FAKE_ENTER("kv_delete", tenant_id, ns);
  // Deleting an absent key succeeds. An unknown namespace gains an empty map here, which lookups
  // report in the same way as none.
  kv_[slot(tenant_id, ns)].erase(key);
  co_return PsResult<void>();
}

Task<PsResult<Json>> FakePlatformServices::kv_list(std::string tenant_id, std::string ns,
                                                   Json options) {
  FAKE_ENTER("kv_list", tenant_id, ns);
  std::string prefix, cursor;
  // Options of the wrong type are ignored, leaving no prefix, a start at the first key and this
  // page size.
  std::uint64_t limit = 1000;
  if (options.is_object()) {
    if (options.contains("prefix") && options["prefix"].is_string()) prefix = options["prefix"];
    if (options.contains("cursor") && options["cursor"].is_string()) cursor = options["cursor"];
    if (options.contains("limit") && options["limit"].is_number())
      limit = options["limit"].get<std::uint64_t>();
  }
  Json result = Json::array();
  std::string last;
  bool more = false;
  auto& entries = kv_[slot(tenant_id, ns)];
  // Keys come in map order, and upper_bound() starts just past the cursor, even if that key was
  // deleted between pages. With keys a, b, c and limit 2, the first page is a, b with cursor "b",
  // and the second is c with a null cursor.
  for (auto it = cursor.empty() ? entries.begin() : entries.upper_bound(cursor);
       it != entries.end(); ++it) {
    // Skips rather than stops, since the walk starts at the first key or the cursor and keys that
    // sort before the prefix may come first.
    if (it->first.rfind(prefix, 0) != 0) continue;
    // Checked only when a further match turns up, so a page that ends exactly on the last match
    // reports no cursor.
    if (result.size() >= limit) {
      more = true;
      break;
    }
    result.push_back(Json{{"name", it->first}, {"expiration", nullptr}});
    last = it->first;
  }
  Json info = Json::object();
  info["cursor"] = more ? Json(last) : Json(nullptr);
  // The count has to be read before result is moved into the reply.
  info["count"] = result.size();
  co_return Json{{"success", true}, {"result", std::move(result)}, {"result_info", info}};
}

Task<PsResult<std::vector<Json>>> FakePlatformServices::db_find(std::string tenant_id,
                                                                std::string collection,
                                                                Json filter, Json options) {
  FAKE_ENTER("db_find", tenant_id, collection);
  std::vector<Json> out;
  // Stands for no limit. Other options, such as a sort order, are not read.
  std::uint64_t limit = UINT64_MAX;
  if (options.is_object() && options.contains("limit") && options["limit"].is_number())
    limit = options["limit"].get<std::uint64_t>();
  for (const auto& d : docs_[slot(tenant_id, collection)])
    if (out.size() < limit && matches(d, filter)) out.push_back(d);
  co_return out;
}

Task<PsResult<std::optional<Json>>> FakePlatformServices::db_find_one(std::string tenant_id,
                                                                      std::string collection,
                                                                      Json filter) {
  FAKE_ENTER("db_find_one", tenant_id, collection);
  // The earliest inserted match wins, as it does for db_update_one and db_delete_one.
  for (const auto& d : docs_[slot(tenant_id, collection)])
    if (matches(d, filter)) co_return std::optional<Json>(d);
  co_return std::optional<Json>();
}

Task<PsResult<std::string>> FakePlatformServices::db_insert_one(std::string tenant_id,
                                                                std::string collection,
                                                                Json document) {
  FAKE_ENTER("db_insert_one", tenant_id, collection);
  // Anything but an object is stored as an empty one, so that "_id" can be added and filters have
  // members to look at.
  if (!document.is_object()) document = Json::object();
  std::string id;
  // A string "_id" is kept without a check for duplicates; one of another type, such as 7, is
  // overwritten with a generated id.
  if (document.contains("_id") && document["_id"].is_string()) {
    id = document["_id"];
  } else {
    // The counter is shared by tenants and collections: after "doc-1" for one tenant, the next
    // generated id is "doc-2" even for another.
    id = "doc-" + std::to_string(next_doc_++);
    document["_id"] = id;
  }
  docs_[slot(tenant_id, collection)].push_back(std::move(document));
  co_return id;
}

Task<PsResult<Json>> FakePlatformServices::db_update_one(std::string tenant_id,
                                                         std::string collection, Json filter,
                                                         Json update) {
  FAKE_ENTER("db_update_one", tenant_id, collection);
  for (auto& d : docs_[slot(tenant_id, collection)]) {
    if (!matches(d, filter)) continue;
    // Without "$set" the update itself is the set of members to merge, so members it doesn't name
    // stay in the document.
    const Json& set = update.is_object() && update.contains("$set") ? update["$set"] : update;
    // Merges top-level members only: {"a": 1, "b": 2} with {"$set": {"b": 3}} becomes {"a": 1,
    // "b": 3}, a nested object is replaced whole, and "a.b" is a plain member name.
    if (set.is_object())
      for (const auto& [k, v] : set.items()) d[k] = v;
    // Reports one modified document for the first match even when the values were already equal.
    co_return Json{{"matchedCount", 1}, {"modifiedCount", 1}};
  }
  co_return Json{{"matchedCount", 0}, {"modifiedCount", 0}};
}

Task<PsResult<Json>> FakePlatformServices::db_delete_one(std::string tenant_id,
                                                         std::string collection, Json filter) {
  FAKE_ENTER("db_delete_one", tenant_id, collection);
  auto& docs = docs_[slot(tenant_id, collection)];
  for (auto it = docs.begin(); it != docs.end(); ++it) {
    if (matches(*it, filter)) {
      // erase() invalidates the iterator, so the method returns at once instead of going on with
      // the loop.
      docs.erase(it);
      co_return Json{{"deletedCount", 1}};
    }
  }
  co_return Json{{"deletedCount", 0}};
}

Task<PsResult<Json>> FakePlatformServices::storage_generate_upload_url(std::string tenant_id,
                                                                       std::string key,
                                                                       std::string content_type,
                                                                       std::uint64_t size_limit) {
  FAKE_ENTER("storage_generate_upload_url", tenant_id, key);
  // Only describes a link: nothing is stored or reserved, and size_limit is passed back as given.
  co_return Json{{"url", "http://fake.invalid/upload/" + key},
                 {"method", "PUT"},
                 {"headers", Json{{"content-type", content_type}}},
                 {"expires_in", 3600},
                 {"size_limit", size_limit}};
}

Task<PsResult<Json>> FakePlatformServices::storage_generate_download_url(
    std::string tenant_id, std::string key, std::optional<std::uint64_t> expires_in) {
  FAKE_ENTER("storage_generate_download_url", tenant_id, key);
  // The link is made whether or not the object exists, and lasts 3600 seconds unless the caller
  // says otherwise.
  co_return Json{{"url", "http://fake.invalid/download/" + key},
                 {"method", "GET"},
                 {"headers", Json::object()},
                 {"expires_in", expires_in.value_or(3600)}};
}

Task<PsResult<std::optional<platform_services::Bytes>>> FakePlatformServices::storage_get(
    std::string tenant_id, std::string key) {
  FAKE_ENTER("storage_get", tenant_id, key);
  auto it = objects_.find(slot(tenant_id, key));
  // An empty optional means no such object; an object of zero bytes gives an optional holding
  // empty data.
  if (it == objects_.end()) co_return std::optional<Bytes>();
  co_return std::optional<Bytes>(it->second.data);
}

Task<PsResult<void>> FakePlatformServices::storage_put(std::string tenant_id, std::string key,
                                                       Bytes data, Json metadata) {
  FAKE_ENTER("storage_put", tenant_id, key);
  // Read before data is moved into the stored object. The braces around n below make a list of one
  // chunk size, not n entries.
  const std::size_t n = data.size();
  objects_.insert_or_assign(slot(tenant_id, key),
                            StoredObject{std::move(data), std::move(metadata), {n}, now_seconds()});
  co_return PsResult<void>();
}

Task<PsResult<void>> FakePlatformServices::storage_put_stream(
    std::string tenant_id, std::string key, platform_services::ChunkStreamPtr chunks,
    Json metadata) {
  // Written out instead of using FAKE_ENTER, whose lock would be held while the loop awaits the
  // next chunk.
  if (auto failure = co_await enter("storage_put_stream", tenant_id, key))
    co_return common::Err(std::move(*failure));
  // The upload time is that of the start of the stream, before its first chunk is read.
  StoredObject object{{}, std::move(metadata), {}, now_seconds()};
  // A null stream stores an empty object. Otherwise chunks are gathered until an empty item ends
  // the stream: chunks of 3 and 5 bytes give 8 bytes of data and chunk sizes 3 and 5.
  while (chunks) {
    auto item = co_await chunks->next();
    if (!item) break;
    if (!item->ok()) co_return common::Err(std::move(*item).error());  // nothing stored
    const Bytes& b = item->value();
    object.data.insert(object.data.end(), b.begin(), b.end());
    object.chunk_sizes.push_back(b.size());
  }
  // The object is stored in one step at the end, so readers see the previous object until then,
  // and keep it if the stream fails.
  std::lock_guard lock(mutex_);
  objects_.insert_or_assign(slot(tenant_id, key), std::move(object));
  co_return PsResult<void>();
}

Task<PsResult<void>> FakePlatformServices::storage_delete(std::string tenant_id,
                                                          std::string key) {
  FAKE_ENTER("storage_delete", tenant_id, key);
  // Deleting an absent key succeeds.
  objects_.erase(slot(tenant_id, key));
  co_return PsResult<void>();
}

Task<PsResult<Json>> FakePlatformServices::storage_list(std::string tenant_id, std::string prefix,
                                                        std::uint64_t limit) {
  FAKE_ENTER("storage_list", tenant_id, prefix);
  Json listing = Json::array();
  // Joined with the tenant, the prefix is itself a prefix of the wanted map keys. They are
  // contiguous, so the scan can stop at the first key that doesn't fit, and an empty prefix still
  // stays within the tenant.
  const std::string start = slot(tenant_id, prefix);
  for (auto it = objects_.lower_bound(start);
       it != objects_.end() && it->first.rfind(start, 0) == 0 && listing.size() < limit; ++it) {
    // Drops the tenant and the NUL: for tenant "t" the key starts at offset 2.
    listing.push_back(Json{{"key", it->first.substr(tenant_id.size() + 1)},
                           {"metadata", metadata_record(it->second)},
                           {"last_modified", it->second.uploaded_at}});
  }
  co_return listing;
}

Task<PsResult<std::optional<Json>>> FakePlatformServices::storage_get_metadata(
    std::string tenant_id, std::string key) {
  FAKE_ENTER("storage_get_metadata", tenant_id, key);
  auto it = objects_.find(slot(tenant_id, key));
  if (it == objects_.end()) co_return std::optional<Json>();
  co_return std::optional<Json>(metadata_record(it->second));
}

platform_services::EnvMap FakePlatformServices::get_environment_variables(
    const std::string& tenant_id) {
  // Synchronous, so it doesn't go through enter(): holds, delays and injected failures don't
  // apply, but the call is counted and logged, even for a tenant without variables.
  std::lock_guard lock(mutex_);
  ++env_calls_[tenant_id];
  calls_.push_back({"get_environment_variables", tenant_id, ""});
  auto it = env_.find(tenant_id);
  return it == env_.end() ? EnvMap{} : it->second;
}

void FakePlatformServices::set_size_limit(platform_services::SizedValue what, std::optional<std::uint64_t> max) {
  std::lock_guard lock(mutex_);
  if (max) {
    // The limit is only kept for size_limit() and size_refusal(); the put methods here don't
    // consult it.
    size_limits_[what] = *max;
  } else {
    size_limits_.erase(what);
  }
}

std::optional<std::uint64_t> FakePlatformServices::size_limit(platform_services::SizedValue what) const {
  std::lock_guard lock(mutex_);
  auto it = size_limits_.find(what);
  return it == size_limits_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

common::ErrorValue FakePlatformServices::size_refusal(platform_services::SizedValue what, std::uint64_t size) const {
  // Calls size_limit(), which locks mutex_, so it must not be called with that mutex held. A size
  // of 11 with a limit of 10 gives "too large: 11 of 10"; with no limit set the second number is
  // 0.
  return common::ErrorValue("too large: " + std::to_string(size) + " of " + std::to_string(size_limit(what).value_or(0)));
}

}  // namespace runtime::testing
