// Deleting an object of the local backend: the object file first, then its metadata sidecar.
#include "common/async/blocking_pool.hpp"
#include "common/debug_format.hpp"
#include "platform/storage/key.hpp"
#include "platform/storage/local.hpp"
#include "platform/storage/local/fs.hpp"
#include "platform/storage/local/internal.hpp"

namespace platform::storage::local {

using common::Err;
using common::async::Task;
using detail::logger;
using error::PlatformError;

// Resolves the key on the calling thread, so a bad key is refused before any disk access, then
// does the file work on the blocking pool. An object whose file is missing is an error only with
// strict_delete; otherwise the call goes on to clear a leftover sidecar and succeeds.
Task<StorageResult<void>> LocalStorageService::delete_object(std::string key) const {
  logger().info("LocalStorage DELETE START: key={}, base_path={}, root_dir={}", common::debug_quote(key),
                common::debug_quote(config_.base_path), common::debug_quote(root_dir_));
  auto target = resolve(key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  auto names = sidecar_names(*target);
  std::string metadata_path = detail::join_path(detail::join_path(root_dir_, kMetadataDirName), names.primary);
  logger().info("LocalStorage DELETE: resolved file_path={}, metadata_path={}", common::debug_quote(target->file_path),
                common::debug_quote(metadata_path));

  // Capturing by reference holds because the coroutine is suspended until the lambda ends, which
  // keeps key, target and names alive in its frame.
  co_return co_await common::async::spawn_blocking([&]() -> StorageResult<void> {
    auto root = fs::open_root(root_dir_);
    if (!root) return Err(detail::os_error("Failed to delete file: ", root.error()));
    // A failure here is not returned: a missing parent directory means the object does not exist,
    // which file_exists works out below.
    auto dir = fs::open_dir(root->get(),
                            std::vector<std::string_view>(target->parent_dirs.begin(), target->parent_dirs.end()),
                            false);
    // Held to the end of the lambda, so the existence checks and the removals form one step for
    // everyone who takes this key's lock.
    std::lock_guard lock(key_lock(*target));
    std::string_view meta_dir_name = kMetadataDirName;
    auto meta_dir = fs::open_dir(root->get(), std::span(&meta_dir_name, 1), false);
    // Any failure to open or stat counts as absent. The kind of entry is not checked, so a
    // directory under this name gets past here and is refused by unlink_at with EISDIR.
    bool file_exists = dir && fs::stat_at(dir->get(), target->name).ok();
    bool metadata_exists = meta_dir && fs::stat_at(meta_dir->get(), names.primary).ok();
    logger().info("LocalStorage DELETE: file_exists={}, metadata_exists={}", file_exists, metadata_exists);

    if (file_exists) {
      if (auto ec = fs::unlink_at(dir->get(), target->name)) {
        logger().error("LocalStorage DELETE: Failed to delete file {}: {}", common::debug_quote(target->file_path),
                       fs::error_text(ec));
        return Err(detail::os_error("Failed to delete file: ", ec));
      }
      logger().info("LocalStorage DELETE: Successfully deleted file {}", common::debug_quote(target->file_path));
    } else if (!config_.strict_delete) {
      logger().info("LocalStorage DELETE: File not found at {} - returning success (S3-like behavior)",
                    common::debug_quote(target->file_path));
    } else {
      logger().error("LocalStorage DELETE: File not found at {} - returning error",
                     common::debug_quote(target->file_path));
      // Returns before the sidecar step, so under strict_delete a sidecar without its object
      // stays.
      return Err(PlatformError::storage("File not found: " + key));
    }

    if (metadata_exists) {
      if (auto ec = fs::unlink_at(meta_dir->get(), names.primary)) {
        logger().error("LocalStorage DELETE: Failed to delete metadata {}: {}", common::debug_quote(metadata_path),
                       fs::error_text(ec));
        // The object file is already gone here, so this error reports a half-finished deletion.
        return Err(detail::os_error("Failed to delete metadata: ", ec));
      }
      logger().info("LocalStorage DELETE: Successfully deleted metadata {}", common::debug_quote(metadata_path));
    }
    // A sidecar under the name earlier versions wrote goes too, or a later put would find it.
    if (meta_dir && names.legacy) (void)fs::unlink_at(meta_dir->get(), *names.legacy);
    // The directories the key made go with its last object, so they never weigh on a listing.
    if (file_exists) {
      // The base path's own directories are kept. If it has 2 components and parent_dirs has 4, at
      // most the last 2 are removed.
      const std::size_t keep = path_components(config_.base_path, "").size();
      std::vector<std::string_view> dirs(target->parent_dirs.begin(), target->parent_dirs.end());
      std::size_t removed = 0;
      // If a write is in progress the lambda does not run, removed stays 0 and the empty
      // directories remain; the deletion still succeeds.
      fs::ObjectWrites::when_idle([&] { removed = fs::remove_empty_dirs(root->get(), dirs, keep); });
      if (removed != 0) logger().info("LocalStorage DELETE: removed {} empty directories", removed);
    }
    logger().info("LocalStorage DELETE: Operation completed for key={}", common::debug_quote(key));
    return {};
  });
}

}  // namespace platform::storage::local
