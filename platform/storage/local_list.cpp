// Listing of the local backend: a depth-first walk of the tenant's directory that never follows
// symbolic links (so it cannot leave the storage directory or loop) and stops at the limit.
#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/async/blocking_pool.hpp"
#include "common/debug_format.hpp"
#include "platform/storage/key.hpp"
#include "platform/storage/local.hpp"
#include "platform/storage/local/fs.hpp"
#include "platform/storage/local/internal.hpp"
#include "platform/unicode.hpp"

namespace platform::storage::local {

using common::Err;
using common::async::Task;
using detail::logger;
using error::PlatformError;

namespace {

// A listing that has not finished by then fails rather than hold a thread on and on.
constexpr std::chrono::seconds kListDeadline{10};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

}  // namespace

StorageResult<std::vector<StorageObjectInfo>> LocalStorageService::list_blocking(std::string_view prefix,
                                                                                 std::size_t limit) const {
  const std::string& base_path = config_.base_path;
  std::string base_dir = base_path.empty() ? root_dir_ : detail::join_path(root_dir_, base_path);
  std::string_view normalized = prefix;
  if (!base_path.empty() && prefix.starts_with(base_path)) {
    normalized = prefix.substr(base_path.size());
    while (normalized.starts_with('/')) normalized.remove_prefix(1);
    logger().info("LocalStorage LIST: stripped tenant prefix '{}' from '{}' -> '{}'", base_path, prefix, normalized);
  }
  logger().info("LocalStorage LIST: prefix={}, normalized_prefix={}, limit={}, root_dir={}, base_path={}, base_dir={}",
                prefix, normalized, limit, common::debug_quote(root_dir_), common::debug_quote(base_path),
                common::debug_quote(base_dir));

  std::vector<StorageObjectInfo> results;
  std::vector<std::string_view> base_components = path_components(base_path, "");
  // The walk starts at the directory the prefix names: "a/b/c" reads "a/b" for the entries whose
  // names begin with "c", and below those only. A prefix whose directory part cannot be a key's
  // (empty, or hidden like ".metadata", which the walk never enters) matches nothing.
  std::vector<std::string> start;
  std::string_view partial = normalized;
  for (std::size_t slash = partial.find('/'); slash != std::string_view::npos; slash = partial.find('/')) {
    std::string_view c = partial.substr(0, slash);
    if (c.empty() || c.front() == '.') return results;
    start.emplace_back(c);
    partial.remove_prefix(slash + 1);
  }
  // Directories still to read, as components below base_dir; last in, first out.
  std::vector<std::vector<std::string>> stack{start};
  auto root = fs::open_root(root_dir_);
  const auto deadline = std::chrono::steady_clock::now() + kListDeadline;
  std::size_t dirs_read = 0;

  while (!stack.empty() && results.size() < limit) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logger().error("LocalStorage LIST stopped after {} directories: deadline of {} s passed", dirs_read,
                     kListDeadline.count());
      return Err(PlatformError::storage("Listing stopped: it took longer than " +
                                        std::to_string(kListDeadline.count()) + " s"));
    }
    std::vector<std::string> rel = std::move(stack.back());
    stack.pop_back();
    ++dirs_read;
    // At the starting directory only the entries the prefix's last part begins are walked.
    const bool at_start = rel.size() == start.size();
    std::string dir_path = base_dir;
    for (const auto& c : rel) dir_path = detail::join_path(dir_path, c);

    std::vector<std::string_view> walk = base_components;
    walk.insert(walk.end(), rel.begin(), rel.end());
    auto fd = root ? fs::open_dir(root->get(), walk, false) : fs::FsResult<fs::Fd>(Err(root.error()));
    DIR* raw = fd ? ::fdopendir(fd->get()) : nullptr;
    if (raw == nullptr) {
      std::error_code ec = fd ? std::error_code(errno, std::generic_category()) : fd.error();
      logger().info("Could not read directory {}: {}", common::debug_quote(dir_path), fs::error_text(ec));
      continue;
    }
    int dir_fd = fd->release();
    std::unique_ptr<DIR, DirCloser> dir(raw);

    std::string key_prefix;
    for (const auto& c : rel) key_prefix += c + "/";
    for (;;) {
      if (results.size() >= limit) break;
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) {
          return Err(detail::os_error("Failed to read entry: ", std::error_code(errno, std::generic_category())));
        }
        break;
      }
      std::string name = entry->d_name;
      if (name.starts_with('.')) continue;  // also ".", "..", ".metadata" and unfinished uploads
      if (at_start && !name.starts_with(partial)) continue;
      // No key can name a file whose path is not UTF-8 text: it is left out (and said so) rather
      // than listed under a key that would address nothing.
      if (!unicode::is_valid_utf8(name)) {
        logger().warn("LocalStorage LIST: left out {}: its name is not UTF-8, so no key can address it",
                      common::debug_quote(lossy_utf8(detail::join_path(dir_path, name))));
        continue;
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        auto st = fs::stat_at(dir_fd, name);
        if (!st) continue;
        type = S_ISDIR(st->st_mode) ? DT_DIR : S_ISREG(st->st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        auto sub = rel;
        sub.push_back(name);
        stack.push_back(std::move(sub));
        continue;
      }
      if (type != DT_REG) continue;  // symbolic links, sockets, devices

      // A backslash is part of the file's name, and so of its key.
      std::string key = key_prefix + name;
      logger().info("Found file with key: {}, checking against normalized prefix: {}", common::debug_quote(key),
                    common::debug_quote(normalized));
      if (!key.starts_with(normalized)) continue;

      auto target = resolve(key, KeyUse::Address);
      auto metadata = target ? load_metadata_blocking(*target) : StorageResult<StorageMetadata>(Err(target.error()));
      if (!metadata) {
        logger().info("Could not load metadata for {}: {}, creating default", common::debug_quote(key),
                    metadata.error().to_string());
        auto st = fs::stat_at(dir_fd, name);
        if (!st) return Err(detail::os_error("Failed to get file metadata: ", st.error()));
        StorageMetadata fallback;
        fallback.content_type = "application/octet-stream";
        fallback.size = static_cast<std::uint64_t>(st->st_size);
        fallback.uploaded_at = fs::mtime_seconds(*st);
        metadata = std::move(fallback);
      }
      auto st = fs::stat_at(dir_fd, name);
      if (!st) return Err(detail::os_error("Failed to get file metadata: ", st.error()));
      std::uint64_t modified = fs::mtime_seconds(*st);
      results.push_back(StorageObjectInfo{key, std::move(*metadata), modified != 0 ? modified : now_seconds()});
      logger().info("Added file to results: {}", common::debug_quote(key));
    }
  }
  logger().debug("LocalStorage LIST read {} directories", dirs_read);
  logger().info("LocalStorage LIST returning {} results", results.size());
  return results;
}

Task<StorageResult<std::vector<StorageObjectInfo>>> LocalStorageService::list(std::string prefix,
                                                                             std::size_t limit) const {
  co_return co_await common::async::spawn_blocking([&] { return list_blocking(prefix, limit); });
}

}  // namespace platform::storage::local
