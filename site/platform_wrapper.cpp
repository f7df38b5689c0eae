/*
 * Carries the runtime's key-value, database and storage calls to a platform bundle, on behalf of
 * one fixed tenant. An operation first obtains the scope, which is the bundle view and its
 * adapter, then waits for a turn in that view's line, makes the call and converts a failure to the
 * interface's error value. The scope is ready from construction when the bundle already serves the
 * tenant; otherwise the first operation resolves it under a mutex and later ones read it without
 * locking. Environment variables and size limits skip all this and come straight from the original
 * bundle.
 */
#include "site/platform_wrapper.hpp"

#include "platform/bridge.hpp"
#include "platform/storage/key.hpp"

// GCC 12 inlines the frame allocation of the coroutines below and then mistakes Asio's aligned
// frame allocator for a mismatched new/delete pair (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace site::platform_wrapper {

using common::Err;
using platform::error::PlatformError;
using platform::error::PlatformResult;
namespace storage = platform::storage;

namespace {

// The interface's error value: the PlatformError's display text, its lower-level cause behind it.
template <class T>
ps::PsResult<T> lift(PlatformResult<T>&& r) {
  // An error changes type here, while a value is moved through as it is. The void case needs its
  // own branch because it has no value to move.
  if (!r) return Err(r.error().to_error_value());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// The runtime's upload chunks as storage's chunk stream: one item converted per request of the
// consumer; chunk buffers are moved, never copied.
class UploadChunks final : public storage::ChunkStream {
 public:
  explicit UploadChunks(ps::ChunkStreamPtr inner) : inner_(std::move(inner)) {}

  common::async::Task<std::optional<storage::StorageResult<storage::Bytes>>> next() override {
    using Item = storage::StorageResult<storage::Bytes>;
    // A null stream counts as one that has already ended, so storage sees an upload without
    // chunks.
    if (!inner_) co_return std::nullopt;
    auto item = co_await inner_->next();
    // An empty optional means the end of the stream, which is distinct from an item that holds an
    // error.
    if (!item) co_return std::nullopt;
    if (!item->ok()) {
      // The error is passed on as an item of the stream, so the consumer learns that the upload
      // broke off and does not take it for a normal end.
      Item failed = Err(PlatformError::storage(item->error().message()));
      co_return std::optional<Item>(std::move(failed));
    }
    Item chunk = std::move(*item).value();
    co_return std::optional<Item>(std::move(chunk));
  }

 private:
  ps::ChunkStreamPtr inner_;
};

constexpr std::uint64_t kDefaultDownloadLifetimeSecs = 3600;

// A place in the tenant's line of platform operations, held while the operation runs (none when
// the bundle keeps no line).
common::async::Task<std::optional<common::async::SemaphorePermit>> take_turn(const Bundle& tenant) {
  // An empty result does not stop the operation: it simply runs without a place. That covers both
  // a bundle with no line and an acquire that yields no permit.
  if (!tenant.operations) co_return std::nullopt;
  auto permit = co_await tenant.operations->acquire();
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

}  // namespace

// Sets `var` to the scope, or ends the operation with the error of resolving it.
#define BRISENDAL_WRAPPER_SCOPE(var)                                           \
  const Scope* var = nullptr;                                                  \
  if (scope_ready_.load(std::memory_order_acquire)) {                          \
    var = &*scope_;                                                            \
  } else {                                                                     \
    auto resolved_ = co_await scope();                                         \
    if (!resolved_) co_return Err(std::move(resolved_).error());               \
    var = *resolved_;                                                          \
  }                                                                            \
  auto var##_turn = co_await take_turn(*var->platform);

// The bundle pointer must not be null, since it is dereferenced at once. The body uses the members
// platform_ and tenant_id_ because the parameters have been moved from by then.
PlatformServicesWrapper::PlatformServicesWrapper(Bundle::Ptr platform, std::string tenant_id,
                                                 std::uint64_t memory_limit_mb)
    : platform_(std::move(platform)),
      tenant_id_(std::move(tenant_id)),
      memory_limit_mb_(memory_limit_mb != 0 ? std::optional(memory_limit_mb) : std::nullopt) {
  // With matching tenants the scope is set before any call can run, so no mutex is needed and
  // scope_mutex_ stays null. scope() reaches the mutex only while scope_ready_ is false, which
  // cannot happen in this case.
  if (platform_->tenant_id() == tenant_id_) {
    scope_.emplace(platform_);
    scope_ready_.store(true, std::memory_order_release);
  } else {
    scope_mutex_ = std::make_unique<common::async::Mutex>();
  }
}

// Resolves the tenant's view once and returns a pointer into scope_. That pointer stays good as
// long as the wrapper does, because scope_ is not replaced after it has been set.
common::async::Task<ps::PsResult<const PlatformServicesWrapper::Scope*>> PlatformServicesWrapper::scope() {
  if (scope_ready_.load(std::memory_order_acquire)) co_return &*scope_;
  // The lock is held across the wait for the bundle, so operations that start together queue here
  // and one resolution serves them all.
  auto guard = co_await scope_mutex_->lock();
  // Checked again under the lock: an operation that waited may find the work done, and a second
  // emplace would destroy the scope others already point to.
  if (scope_ready_.load(std::memory_order_acquire)) co_return &*scope_;
  auto view = co_await Bundle::for_tenant(platform_, tenant_id_);
  // A failure is not kept: the next operation tries again (an S3 probe may succeed later).
  if (!view) co_return Err(view.error().to_error_value());
  scope_.emplace(std::move(*view));
  // The release store comes after the emplace and pairs with the acquire loads, so a thread that
  // sees true also sees the finished scope. Swapping the two lines would expose a half-built one.
  scope_ready_.store(true, std::memory_order_release);
  co_return &*scope_;
}

// The first string, the caller's tenant id, is left unnamed and unused, here and in the operations
// below. Arguments are taken by value so that they live in the coroutine's frame while it is
// suspended.
auto PlatformServicesWrapper::kv_get(std::string, std::string ns, std::string key)
    -> Task<PsResult<std::optional<Json>>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  // The macro also declares s_turn, which keeps the place in line until the coroutine's locals are
  // destroyed, after the adapter has answered.
  co_return lift(co_await s->adapter.kv_get(std::move(ns), std::move(key)));
}

auto PlatformServicesWrapper::kv_put(std::string, std::string ns, std::string key, Json value,
                                     std::optional<std::uint64_t> ttl) -> Task<PsResult<void>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.kv_put(std::move(ns), std::move(key), std::move(value), ttl));
}

auto PlatformServicesWrapper::kv_delete(std::string, std::string ns, std::string key) -> Task<PsResult<void>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.kv_delete(std::move(ns), std::move(key)));
}

auto PlatformServicesWrapper::kv_list(std::string, std::string ns, Json options) -> Task<PsResult<Json>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.kv_list(std::move(ns), std::move(options)));
}

auto PlatformServicesWrapper::db_find(std::string, std::string collection, Json filter, Json options)
    -> Task<PsResult<std::vector<Json>>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  // The isolate's memory limit goes along with the reads, here and in db_find_one. It is empty
  // when the wrapper was made with 0, meaning no limit.
  co_return lift(
      co_await s->adapter.db_find(std::move(collection), std::move(filter), std::move(options), memory_limit_mb_));
}

auto PlatformServicesWrapper::db_find_one(std::string, std::string collection, Json filter)
    -> Task<PsResult<std::optional<Json>>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.db_find_one(std::move(collection), std::move(filter), memory_limit_mb_));
}

auto PlatformServicesWrapper::db_insert_one(std::string, std::string collection, Json document)
    -> Task<PsResult<std::string>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.db_insert_one(std::move(collection), std::move(document)));
}

auto PlatformServicesWrapper::db_update_one(std::string, std::string collection, Json filter, Json update)
    -> Task<PsResult<Json>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.db_update_one(std::move(collection), std::move(filter), std::move(update)));
}

auto PlatformServicesWrapper::db_delete_one(std::string, std::string collection, Json filter)
    -> Task<PsResult<Json>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.db_delete_one(std::move(collection), std::move(filter)));
}

auto PlatformServicesWrapper::storage_generate_upload_url(std::string, std::string key, std::string content_type,
                                                          std::uint64_t size_limit) -> Task<PsResult<Json>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.storage_generate_upload_url(std::move(key), std::move(content_type), size_limit));
}

auto PlatformServicesWrapper::storage_generate_download_url(std::string, std::string key,
                                                            std::optional<std::uint64_t> expires_in)
    -> Task<PsResult<Json>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  // The default applies only to an absent value; an explicit 0 is passed on as 0.
  const std::uint64_t seconds = expires_in.value_or(kDefaultDownloadLifetimeSecs);
  co_return lift(co_await s->adapter.storage_generate_download_url(std::move(key), seconds));
}

auto PlatformServicesWrapper::storage_get(std::string, std::string key) -> Task<PsResult<std::optional<ps::Bytes>>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  auto object = co_await s->adapter.storage_get(std::move(key));
  // lift does not fit here, because the adapter returns an object record and the interface wants
  // just its bytes.
  if (!object) co_return Err(object.error().to_error_value());
  // A missing object is a success with an empty optional, whereas an existing object of zero bytes
  // gives an optional holding an empty buffer.
  if (!*object) co_return std::optional<ps::Bytes>();
  co_return std::optional<ps::Bytes>(std::move((*object)->data));
}

auto PlatformServicesWrapper::storage_put(std::string, std::string key, ps::Bytes data, Json metadata)
    -> Task<PsResult<void>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.storage_put(std::move(key), std::move(data), std::move(metadata)));
}

auto PlatformServicesWrapper::storage_put_stream(std::string, std::string key, ps::ChunkStreamPtr chunks,
                                                 Json metadata) -> Task<PsResult<void>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  // An upload lasts as long as its producer: it waits for chunks holding no place in the line
  // (its writes are short jobs of their own).
  s_turn.reset();
  storage::StorageMetadata record = platform::bridge::storage_metadata_from_json(metadata, 0);
  // The stream takes ownership of the runtime's chunks, and its ownership then passes to
  // put_stream. The call goes to the view's storage directly, not through the adapter.
  storage::ChunkStreamPtr stream = std::make_unique<UploadChunks>(std::move(chunks));
  co_return lift(co_await s->platform->storage->put_stream(std::move(key), std::move(stream), std::move(record)));
}

auto PlatformServicesWrapper::storage_delete(std::string, std::string key) -> Task<PsResult<void>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.storage_delete(std::move(key)));
}

auto PlatformServicesWrapper::storage_list(std::string, std::string prefix, std::uint64_t limit)
    -> Task<PsResult<Json>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.storage_list(std::move(prefix), static_cast<std::size_t>(limit)));
}

auto PlatformServicesWrapper::storage_get_metadata(std::string, std::string key)
    -> Task<PsResult<std::optional<Json>>> {
  BRISENDAL_WRAPPER_SCOPE(s);
  co_return lift(co_await s->adapter.storage_get_metadata(std::move(key)));
}

// Returns by value, so the caller may change its map without touching the bundle. It uses
// platform_ and therefore needs no resolved scope.
ps::EnvMap PlatformServicesWrapper::get_environment_variables(const std::string&) {
  // Environment variables are the bundle's configuration, the same for every tenant view.
  const auto& vars = platform_->config.environment_variables;
  return vars ? *vars : ps::EnvMap{};
}

#undef BRISENDAL_WRAPPER_SCOPE

std::optional<std::uint64_t> PlatformServicesWrapper::size_limit(ps::SizedValue what) const {
  // A tenant's view shares the bundle's settings and storage limits.
  if (what == ps::SizedValue::KvValue) return platform_->settings.kv_max_value_size;
  // The backend is a variant, and the generic lambda reads the same setting from whichever service
  // it holds.
  const std::uint64_t max = std::visit([](const auto& service) { return service.config().max_file_size; },
                                      platform_->storage->backend());
  // A storage maximum of 0 stands for no limit and becomes an empty optional. The key-value bound
  // above is returned as it is, even when it is 0.
  return max != 0 ? std::optional<std::uint64_t>(max) : std::nullopt;
}

// Builds the error for a value that size_limit rules out. The key-value text is given both the
// size and the bound, the file text just the bound.
common::ErrorValue PlatformServicesWrapper::size_refusal(ps::SizedValue what, std::uint64_t size) const {
  if (what == ps::SizedValue::KvValue) {
    return PlatformError::value_too_large(size, platform_->settings.kv_max_value_size).to_error_value();
  }
  // The optional is dereferenced unchecked, so for files this may be called only when size_limit
  // gives a value; with a maximum of 0 there is none.
  return storage::file_too_large(*size_limit(what)).to_error_value();
}

}  // namespace site::platform_wrapper
