/*
 * Turns bundle or snapshot content into the keys under which workers are cached: the bytes are
 * hashed with SHA-256 and joined to the tenant id and the runtime version. A path goes through
 * compute_bundle_hash, which reads the file off the calling thread and passes an I/O error back
 * up; bytes already in memory skip that step and its error. Key equality covers all three fields,
 * so new content or a new version misses the cache instead of reusing an old worker.
 */
#include "runtime/workers/worker_keying.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/async/blocking_pool.hpp"
#include "common/digest.hpp"
#include "runtime/isolate/bundle_facts.hpp"

namespace runtime::worker_keying {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = common::log::get("runtime::worker_keying");
  return log;
}

// The whole file's bytes, or the operating system's error.
common::Result<std::string, std::error_code> read_file_bytes(const std::string& path) {
  // Cleared first so that an error left by an earlier call is not reported as this one's. If the
  // stream fails without setting errno, ENOENT stands in for a failed open and EIO for a failed
  // read.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Err(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return common::Err(std::error_code(errno ? errno : EIO, std::generic_category()));
  return bytes;
}

}  // namespace

namespace detail {

std::shared_ptr<spdlog::logger> cache_logger() { return logger(); }

std::string_view hash_prefix(const std::string& hash) {
  // substr clamps the count, so a hash shorter than 8 characters comes back whole. The view points
  // into `hash`, which must outlive it.
  return std::string_view(hash).substr(0, 8);
}

}  // namespace detail

std::string get_runtime_version() { return std::string("0.1.0-") + "dev"; }

std::string compute_data_hash(std::string_view data) { return common::digest::sha256_hex(data); }

common::async::Task<common::Result<std::string, types::RuntimeError>> compute_bundle_hash(
    std::string path) {
  logger()->debug("Computing hash for bundle: {}", path);
  // `path` is a by-value parameter held in the coroutine frame, so the captured reference stays
  // valid while this co_await is suspended.
  auto bytes = co_await common::async::spawn_blocking([&path] { return read_file_bytes(path); });
  if (!bytes.ok()) co_return common::Err(types::RuntimeError::io(bytes.error()));
  co_return compute_data_hash(bytes.value());
}

common::async::Task<common::Result<WorkerKey, types::RuntimeError>> WorkerKey::from_bundle_path(
    std::string tenant_id, std::string path) {
  auto hash = co_await compute_bundle_hash(std::move(path));
  if (!hash.ok()) co_return common::Err(std::move(hash).error());
  co_return WorkerKey{std::move(tenant_id), std::move(hash).value(), get_runtime_version()};
}

WorkerKey WorkerKey::from_bundle_data(std::string tenant_id, std::string_view bundle) {
  // The same SHA-256 as compute_data_hash, worked out once per bundle content.
  return WorkerKey{std::move(tenant_id), bundle_facts::of(bundle)->sha256_hex,
                   get_runtime_version()};
}

WorkerKey WorkerKey::from_snapshot_data(std::string tenant_id, std::string_view snapshot) {
  return WorkerKey{std::move(tenant_id), compute_data_hash(snapshot), get_runtime_version()};
}

std::string WorkerKey::display() const {
  std::string out;
  // The 10 covers the 8 hash characters and the two colons.
  out.reserve(tenant_id.size() + 10 + runtime_version.size());
  out.append(tenant_id).append(":").append(detail::hash_prefix(bundle_hash)).append(":");
  out.append(runtime_version);
  return out;
}

std::size_t WorkerKeyHash::operator()(const WorkerKey& key) const noexcept {
  std::hash<std::string> h;
  std::size_t combined = h(key.tenant_id);
  for (const std::string* part : {&key.bundle_hash, &key.runtime_version}) {
    // Shifting the running value makes the mix depend on order, so swapping the texts of two
    // fields normally gives another hash. Hash only fields that operator== compares, or equal keys
    // could land in different buckets.
    combined ^= h(*part) + 0x9e3779b97f4a7c15ULL + (combined << 6) + (combined >> 2);
  }
  return combined;
}

}  // namespace runtime::worker_keying
