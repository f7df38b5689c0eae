/*
 * Keeps each object as a file below root_dir_ and its metadata as a JSON sidecar in the metadata
 * directory. A key is resolved, and so validated, before any file work, which then runs on the
 * blocking pool. Object writes fill temporary files and rename both into place in
 * commit_blocking(); reads take the same per-object lock and get the sidecar through
 * load_metadata_blocking(), which can rebuild it from the content. Views made by with_base_path()
 * share the root directory and the link map, and the locks are shared by the whole process.
 */
#include "platform/storage/local.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "common/async/blocking_pool.hpp"
#include "common/debug_format.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "platform/storage/key.hpp"
#include "platform/storage/local/fs.hpp"
#include "platform/storage/local/internal.hpp"
#include "platform/unicode.hpp"

namespace platform::storage::local {

using common::Err;
using common::async::Task;

namespace detail {

// The static is built once, on the first call, and keeps a reference to the logger, so the
// returned reference stays valid between calls.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> log = common::log::get("platform::storage::local");
  return *log;
}

// Puts a "/" between the parts unless left already ends with one; an empty left gives right
// unchanged. Slashes inside or at the start of right are kept, so the result is not a normalised
// path.
std::string join_path(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  std::string out(left);
  if (out.back() != '/') out.push_back('/');
  out.append(right);
  return out;
}

error::PlatformError os_error(std::string_view prefix, const std::error_code& ec) {
  return error::PlatformError::storage(std::string(prefix) + fs::error_text(ec));
}

// A parent that is a plain file, or a name too long for the file system, also means that no such
// object can exist. The long name can get this far because KeyUse::Address skips the length
// bounds.
bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long;
}

}  // namespace detail

using detail::logger;

namespace {

constexpr std::size_t kMaxFileName = 255;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before 1970 becomes 0; cast directly, it would wrap to a huge unsigned value.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Two lower-case digits per byte, high half first: 0xAF becomes "af".
std::string hex_of(std::span<const std::uint8_t> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

}  // namespace

// Touches no disk; create() is the entry that prepares the directories. Without `links` a fresh
// map is made, and an empty clock makes now() use the system clock.
LocalStorageService::LocalStorageService(std::string root_dir, ServiceConfig config, WallClock clock,
                                         std::shared_ptr<TokenMap> links)
    : root_dir_(std::move(root_dir)),
      config_(std::move(config)),
      presigned_urls_(links ? std::move(links) : std::make_shared<TokenMap>()),
      clock_(std::move(clock)) {}

StorageResult<LocalStorageService> LocalStorageService::with_base_path(std::string base_path) const {
  BRISENDAL_TRY_VOID(validate_base_path(base_path));
  ServiceConfig config = config_;
  config.base_path = std::move(base_path);
  // The link map is passed on by pointer, so an entry made through one view is seen through the
  // others.
  return LocalStorageService(root_dir_, std::move(config), clock_, presigned_urls_);
}

StorageResult<LocalStorageService> LocalStorageService::with_base_path(std::string base_path,
                                                                      std::uint64_t max_file_size) const {
  auto view = with_base_path(std::move(base_path));
  if (!view) return view;
  // Set on the new view only; this service keeps its own limit.
  view->config_.max_file_size = max_file_size;
  return view;
}

StorageResult<LocalStorageService> LocalStorageService::create(std::string root_dir, ServiceConfig config,
                                                               WallClock clock) {
  // Checked before anything is created, so a refused base path leaves no directories behind.
  BRISENDAL_TRY_VOID(validate_base_path(config.base_path));
  if (auto ec = fs::create_directories(root_dir)) {
    return Err(detail::os_error("Failed to create storage directory: ", ec));
  }
  if (auto ec = fs::create_directories(detail::join_path(root_dir, kMetadataDirName))) {
    return Err(detail::os_error("Failed to create metadata directory: ", ec));
  }
  // Files of writes cut short when an earlier process ended mid-upload.
  if (auto removed = fs::remove_stale_temp_files(root_dir)) {
    logger().info("LocalStorage: removed {} unfinished upload file(s) left by an earlier run", removed);
  }
  return LocalStorageService(std::move(root_dir), std::move(config), std::move(clock));
}

std::chrono::system_clock::time_point LocalStorageService::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Turns a key into the forms the other methods work with. For base "t1" and key "d//x", file_path
// keeps the spelling ("<root>/t1/d//x") and serves messages and the legacy sidecar name; relative
// is "t1/d/x", the identity used for locking and for the sidecar hash; parent_dirs {"t1", "d"} and
// name "x" are what the file calls open.
StorageResult<LocalStorageService::Resolved> LocalStorageService::resolve_in(std::string_view base_path,
                                                                            std::string_view key,
                                                                            KeyUse use) const {
  BRISENDAL_TRY_VOID(validate_key(key, base_path, use));
  Resolved out;
  out.file_path = base_path.empty() ? detail::join_path(root_dir_, key)
                                    : detail::join_path(detail::join_path(root_dir_, base_path), key);
  logger().info("LocalStorage get_file_path: key={} -> path={} (base_path={}, root_dir={})", common::debug_quote(key),
                common::debug_quote(out.file_path), common::debug_quote(base_path),
                common::debug_quote(root_dir_));
  auto components = path_components(base_path, key);
  // "a", "a/" and "./a", or "d/x" and "d//x", name one file and so one object.
  for (std::string_view c : components) {
    if (!out.relative.empty()) out.relative.push_back('/');
    out.relative.append(c);
  }
  // back() needs at least one component: validate_key() has already refused keys that are empty or
  // hold only "/" and ".".
  out.name = std::string(components.back());
  components.pop_back();
  out.parent_dirs.assign(components.begin(), components.end());
  return out;
}

// Only computes the path; whether an object is stored there is not checked.
StorageResult<std::string> LocalStorageService::get_file_path(std::string_view key) const {
  auto r = resolve(key, KeyUse::Address);
  if (!r) return Err(std::move(r).error());
  return std::move(r->file_path);
}

// A sidecar is named from the object's path below the storage directory ("_#" and its SHA-256),
// so a project keeps its metadata when it is moved or opened through another path. The name
// earlier versions wrote (the whole object path with "/" written as "_") is still read.
LocalStorageService::SidecarNames LocalStorageService::sidecar_names(const Resolved& target) const {
  SidecarNames names{"_#" + common::digest::sha256_hex(target.relative) + ".json", std::nullopt};
  // Built from the path as spelled, root included: "/srv/data/t1/a.txt" becomes
  // "_srv_data_t1_a.txt.json". Objects are no longer saved under this name; it is just a second
  // place to look.
  std::string legacy = lossy_utf8(target.file_path);
  for (char& c : legacy) {
    if (c == '/' || c == '\\') c = '_';
  }
  legacy += ".json";
  // A name over 255 bytes is left out, as usual file systems could not hold such a file, and
  // looking it up would only add another error.
  if (legacy.size() <= kMaxFileName && legacy != names.primary) names.legacy = std::move(legacy);
  return names;
}

// The mutexes are static, so services and views in this process share them, and two views that
// reach one file agree on its lock. Do not take a second key lock while holding one: different
// keys can share a stripe, and std::mutex is not recursive.
std::mutex& LocalStorageService::key_lock(const Resolved& target) const {
  // Writes, deletes and reads of one object take its lock, so a reader never pairs one version's
  // bytes with another's metadata. Striped: unrelated keys rarely share a stripe, and never wait
  // long when they do.
  static std::array<std::mutex, 256> stripes;
  return stripes[std::hash<std::string>{}(target.relative) % stripes.size()];
}

// Gives the hashed name even when the metadata on disk still sits under the legacy one.
StorageResult<std::string> LocalStorageService::get_metadata_path(std::string_view key) const {
  auto target = resolve(key, KeyUse::Address);
  if (!target) return Err(std::move(target).error());
  return detail::join_path(detail::join_path(root_dir_, kMetadataDirName), sidecar_names(*target).primary);
}

// The caller must hold the key's lock. Content can be given as `bytes`, or as `content_fd`
// together with `st`; with it, a missing sidecar is rebuilt and one of the wrong size is
// corrected. With neither, the sidecar is returned as it stands and its absence is an error.
StorageResult<StorageMetadata> LocalStorageService::load_metadata_blocking(const Resolved& target,
                                                                           const std::vector<std::uint8_t>* bytes,
                                                                           const struct stat* st,
                                                                           int content_fd) const {
  const bool have_content = bytes != nullptr || (content_fd >= 0 && st != nullptr);
  const std::uint64_t content_size =
      bytes != nullptr ? bytes->size() : (st != nullptr ? static_cast<std::uint64_t>(st->st_size) : 0);
  auto names = sidecar_names(target);
  auto read = [&]() -> fs::FsResult<std::vector<std::uint8_t>> {
    auto root = fs::open_root(root_dir_);
    if (!root) return Err(root.error());
    std::string_view meta_dir = kMetadataDirName;
    auto dir = fs::open_dir(root->get(), std::span(&meta_dir, 1), false);
    if (!dir) return Err(dir.error());
    auto found = fs::read_file_at(dir->get(), names.primary);
    // The legacy name is tried only when the new one does not exist. Any other failure is
    // reported, since falling back could return outdated metadata for an object that has a newer
    // sidecar.
    if (!found && names.legacy && found.error() == std::errc::no_such_file_or_directory) {
      return fs::read_file_at(dir->get(), *names.legacy);
    }
    return found;
  };
  auto rebuilt = [&]() {
    // The object was written but its sidecar was not (or is an older version's): describe the
    // bytes that are there rather than failing every read of the object from now on.
    StorageMetadata m;
    m.content_type = "application/octet-stream";
    m.size = content_size;
    m.uploaded_at = st != nullptr ? fs::mtime_seconds(*st) : 0;
    if (bytes != nullptr) {
      m.etag = common::digest::md5_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } else {
      common::digest::Hasher md5(common::digest::Algorithm::Md5);
      // Hashes the file in pieces of 64 KiB (1 << 16), so a large object is not loaded whole. The
      // offset is passed explicitly and advances by the bytes really read; an empty piece marks
      // the end.
      for (std::uint64_t at = 0;;) {
        auto piece = fs::read_at(content_fd, at, 1 << 16);
        if (!piece || piece->empty()) break;
        at += piece->size();
        md5.update(std::span<const std::uint8_t>(*piece));
      }
      m.etag = hex_of(md5.finish());
    }
    return m;
  };
  auto text_bytes = read();
  if (!text_bytes) {
    // A missing sidecar is forgiven only when there is content to describe. Other errors, such as
    // denied access, are returned, so that a passing fault does not look like lost metadata.
    if (have_content && detail::is_not_found(text_bytes.error())) return rebuilt();
    return Err(detail::os_error("Failed to read metadata: ", text_bytes.error()));
  }
  std::string_view text(reinterpret_cast<const char*>(text_bytes->data()), text_bytes->size());
  if (!unicode::is_valid_utf8(text)) {
    return Err(error::PlatformError::storage("Failed to read metadata: stream did not contain valid UTF-8"));
  }
  auto parsed = read_storage_metadata(text);
  if (!parsed) return Err(error::PlatformError::storage("Failed to parse metadata: " + parsed.error()));
  // A different size shows that the sidecar belongs to another version, as after a stop between
  // the two renames of commit_blocking(). With 100 in the sidecar and 140 bytes in the file, size,
  // time and etag are taken from the file, while content type, tags and filename, which the bytes
  // cannot tell, are kept. Equal sizes are accepted without hashing.
  if (have_content && parsed->size != content_size) {
    StorageMetadata fixed = rebuilt();
    fixed.content_type = std::move(parsed->content_type);
    fixed.tags = std::move(parsed->tags);
    fixed.filename = std::move(parsed->filename);
    return fixed;
  }
  return std::move(*parsed);
}

// Reads the sidecar alone, without looking for the object; get_metadata() adds that check. The
// lock is taken inside the blocking task because a std::mutex must be unlocked by the thread that
// locked it, which a coroutine resumed elsewhere could not promise.
Task<StorageResult<StorageMetadata>> LocalStorageService::load_metadata(std::string key) const {
  auto target = resolve(key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  co_return co_await common::async::spawn_blocking([&] {
    std::lock_guard lock(key_lock(*target));
    return load_metadata_blocking(*target);
  });
}

namespace {

// The finished (synced) temporary sidecar holding `metadata`, ready to be renamed into place.
StorageResult<fs::TempFile> prepare_sidecar(const std::string& root_dir, const StorageMetadata& metadata) {
  std::string text;
  try {
    // Serialised before any file is opened, so metadata that cannot be written as JSON fails with
    // nothing created.
    text = to_pretty_json(metadata);
  } catch (const std::exception& e) {
    return Err(error::PlatformError::storage(std::string("Failed to serialize metadata: ") + e.what()));
  }
  auto root = fs::open_root(root_dir);
  if (!root) return Err(detail::os_error("Failed to create metadata directory: ", root.error()));
  std::string_view meta_dir = kMetadataDirName;
  auto dir = fs::open_dir(root->get(), std::span(&meta_dir, 1), true);
  if (!dir) return Err(detail::os_error("Failed to create metadata directory: ", dir.error()));
  // The temporary file is made in the metadata directory itself, so the later commit is a rename
  // within one directory.
  auto sidecar = fs::TempFile::create(std::move(*dir));
  if (!sidecar) return Err(detail::os_error("Failed to save metadata: ", sidecar.error()));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto ec = sidecar->write(bytes)) return Err(detail::os_error("Failed to save metadata: ", ec));
  if (auto ec = sidecar->finish()) return Err(detail::os_error("Failed to save metadata: ", ec));
  return std::move(*sidecar);
}

}  // namespace

// Both files are written and synced under temporary names first, so a failure before the renames
// leaves the previous object and sidecar untouched. The renames happen under the object's lock;
// each is synced with its directory before the put reports success.
StorageResult<void> LocalStorageService::commit_blocking(const Resolved& target, fs::TempFile& object,
                                                         const StorageMetadata& metadata) const {
  // Prepared before the lock is taken: serialising and syncing are slow, and readers of the key
  // then wait only for the two renames. The caller must already have called finish() on `object`.
  auto sidecar = prepare_sidecar(root_dir_, metadata);
  if (!sidecar) return Err(std::move(sidecar).error());
  std::lock_guard lock(key_lock(target));
  // The object goes first. If the process stops between the renames, the content is there with a
  // missing or older sidecar, a state load_metadata_blocking() can handle; in the other order, a
  // new sidecar would describe old content or none.
  if (auto ec = object.commit(target.name)) {
    logger().error("Failed to write file {}: {}", common::debug_quote(target.file_path), fs::error_text(ec));
    return Err(detail::os_error("Failed to write file: ", ec));
  }
  // A failure here is returned although the new content is already in place, so an error from a
  // put does not mean that the old object is still there.
  if (auto ec = sidecar->commit(sidecar_names(target).primary)) {
    return Err(detail::os_error("Failed to save metadata: ", ec));
  }
  return {};
}

// Replaces only the sidecar, with the values as given, and does not look whether the object
// exists. If the size given differs from the file's, get() and open() report size, time and etag
// from the content instead.
Task<StorageResult<void>> LocalStorageService::save_metadata(std::string key, StorageMetadata metadata) const {
  auto target = resolve(key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  co_return co_await common::async::spawn_blocking([&]() -> StorageResult<void> {
    auto sidecar = prepare_sidecar(root_dir_, metadata);
    if (!sidecar) return Err(std::move(sidecar).error());
    std::lock_guard lock(key_lock(*target));
    if (auto ec = sidecar->commit(sidecar_names(*target).primary)) {
      return Err(detail::os_error("Failed to save metadata: ", ec));
    }
    return {};
  });
}

Task<StorageResult<void>> LocalStorageService::put(std::string key, Bytes data, StorageMetadata metadata) const {
  auto target = resolve(key, KeyUse::Store);
  if (!target) co_return Err(std::move(target).error());
  logger().info("LocalStorage PUT: key={}, path={}, data_size={}, base_path={}", common::debug_quote(key),
                common::debug_quote(target->file_path), data.size(), common::debug_quote(config_.base_path));
  co_return co_await common::async::spawn_blocking([&]() -> StorageResult<void> {
    // Declared first, so it is destroyed last and covers everything from opening the directories
    // to the end of the commit.
    fs::ObjectWrites::Registration writing;
    std::string parent = target->file_path.substr(0, target->file_path.rfind('/'));
    logger().info("Creating parent directory: {}", common::debug_quote(parent));
    auto root = fs::open_root(root_dir_);
    // An error from opening the root is carried over into `dir`, so the one check below handles
    // both failures.
    auto dir = root ? fs::open_dir(root->get(), std::vector<std::string_view>(target->parent_dirs.begin(),
                                                                               target->parent_dirs.end()),
                                   true)
                    : fs::FsResult<fs::Fd>(Err(root.error()));
    if (!dir) {
      logger().error("Failed to create directory {}: {}", common::debug_quote(parent), fs::error_text(dir.error()));
      return Err(detail::os_error("Failed to create directory: ", dir.error()));
    }
    logger().info("Writing {} bytes to file: {}", data.size(), common::debug_quote(target->file_path));
    auto object = fs::TempFile::create(std::move(*dir));
    // One error variable carries the first failure of create, write or finish to a single report;
    // finish() runs only after a good write.
    std::error_code ec = object ? object->write(data) : object.error();
    if (!ec) ec = object->finish();
    if (ec) {
      logger().error("Failed to write file {}: {}", common::debug_quote(target->file_path), fs::error_text(ec));
      return Err(detail::os_error("Failed to write file: ", ec));
    }
    // These three are derived from the data and overwrite what the caller passed. The sidecar is
    // built from them in commit_blocking(), so they must be set before that call.
    metadata.size = data.size();
    metadata.uploaded_at = unix_seconds(std::chrono::system_clock::now());
    metadata.etag = common::digest::md5_hex(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    auto committed = commit_blocking(*target, *object, metadata);
    if (committed) logger().info("Successfully wrote file: {}", common::debug_quote(target->file_path));
    return committed;
  });
}

Task<StorageResult<void>> LocalStorageService::put_stream(std::string key, ChunkStreamPtr chunks,
                                                          StorageMetadata metadata) const {
  auto target = resolve(key, KeyUse::Store);
  if (!target) co_return Err(std::move(target).error());
  // The message is a literal, so the view passed on stays valid while the coroutine is suspended.
  co_return co_await put_stream_at(std::move(*target), std::move(chunks), std::move(metadata), config_.max_file_size,
                                   "File size exceeds maximum {1}");
}

// `too_large_text` is a format with {0}: the bytes received so far, {1}: the limit.
Task<StorageResult<void>> LocalStorageService::put_stream_at(Resolved target, ChunkStreamPtr chunks,
                                                             StorageMetadata metadata, std::uint64_t limit,
                                                             std::string_view too_large_text) const {
  fs::ObjectWrites::Registration writing;  // to the commit: its directories stay
  auto created = co_await common::async::spawn_blocking([&]() -> StorageResult<fs::TempFile> {
    auto root = fs::open_root(root_dir_);
    if (!root) return Err(detail::os_error("Failed to create directory: ", root.error()));
    auto dir = fs::open_dir(root->get(),
                            std::vector<std::string_view>(target.parent_dirs.begin(), target.parent_dirs.end()),
                            true);
    if (!dir) return Err(detail::os_error("Failed to create directory: ", dir.error()));
    auto file = fs::TempFile::create(std::move(*dir));
    if (!file) return Err(detail::os_error("Failed to create file: ", file.error()));
    return std::move(*file);
  });
  if (!created) co_return Err(std::move(created).error());
  fs::TempFile& object = *created;

  std::uint64_t total = 0;
  common::digest::Hasher md5(common::digest::Algorithm::Md5);
  for (;;) {
    auto item = co_await chunks->next();
    if (!item) break;
    if (!*item) co_return Err(std::move(*item).error());
    const Bytes& chunk = item->value();
    // Subtracting avoids the overflow that total + chunk.size() could have with a very large
    // limit. With limit 10 and total 8, a chunk of 2 is accepted and one of 3 is refused, before
    // any of it is written, with 11 as the received size.
    if (chunk.size() > limit - total) {  // total never passes the limit
      co_return Err(error::PlatformError::storage(
          fmt::format(fmt::runtime(too_large_text), total + chunk.size(), limit)));
    }
    total += chunk.size();
    // Nothing to hash or write, so the trip to the blocking pool is saved; an empty chunk does not
    // end the stream.
    if (chunk.empty()) continue;
    md5.update(std::span<const std::uint8_t>(chunk));
    // Awaited before the next chunk is requested, which keeps the writes in order, holds one chunk
    // here at a time, and keeps `chunk`, a reference into `item`, valid for the task.
    auto ec = co_await common::async::spawn_blocking([&] { return object.write(chunk); });
    if (ec) co_return Err(detail::os_error("Failed to write chunk: ", ec));
  }
  // The source is no longer needed; letting go of it here means that what it holds is not kept
  // through the sync and the renames.
  chunks.reset();
  auto digest = md5.finish();
  co_return co_await common::async::spawn_blocking([&]() -> StorageResult<void> {
    if (auto ec = object.finish()) return Err(detail::os_error("Failed to flush file: ", ec));
    metadata.size = total;
    metadata.uploaded_at = unix_seconds(std::chrono::system_clock::now());
    metadata.etag = hex_of(digest);
    return commit_blocking(target, object, metadata);
  });
}

namespace {

// Reads an open object file from the start, one piece per call, on the blocking pool.
class FileReader final : public ObjectReader {
 public:
  explicit FileReader(fs::Fd fd) : fd_(std::move(fd)) {}
  // Reads must not overlap, because offset_ moves only after the blocking task returns. It moves
  // by the bytes received, so a short read loses nothing, and a failed one leaves it where it was.
  // The task uses `this`, so the reader must live until the read completes.
  Task<StorageResult<Bytes>> read(std::size_t max) override {
    auto piece = co_await common::async::spawn_blocking([&] { return fs::read_at(fd_.get(), offset_, max); });
    if (!piece) co_return Err(detail::os_error("Failed to read file: ", piece.error()));
    offset_ += piece->size();
    co_return std::move(*piece);
  }

 private:
  fs::Fd fd_;
  std::uint64_t offset_ = 0;
};

}  // namespace

Task<StorageResult<OpenedObject>> LocalStorageService::open(std::string key) const {
  auto target = resolve(key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  co_return co_await open_at(std::move(*target), std::move(key));
}

// The location comes from `target` alone; `key` only appears in the error message.
Task<StorageResult<OpenedObject>> LocalStorageService::open_at(Resolved target, std::string key) const {
  co_return co_await common::async::spawn_blocking([&]() -> StorageResult<OpenedObject> {
    auto root = fs::open_root(root_dir_);
    if (!root) return Err(detail::os_error("Failed to read file: ", root.error()));
    auto dir = fs::open_dir(root->get(),
                            std::vector<std::string_view>(target.parent_dirs.begin(), target.parent_dirs.end()),
                            false);
    // The file and its sidecar are taken together under the object's lock: a write that lands
    // meanwhile replaces the name, never the content this descriptor reads.
    std::lock_guard lock(key_lock(target));
    // A directory that could not be opened is passed on as the file's error, so a missing parent
    // is reported as "File not found" just like a missing file.
    auto file = dir ? fs::open_read_at(dir->get(), target.name) : fs::FsResult<fs::Fd>(Err(dir.error()));
    if (!file) {
      if (detail::is_not_found(file.error())) return Err(error::PlatformError::storage("File not found: " + key));
      return Err(detail::os_error("Failed to read file: ", file.error()));
    }
    struct stat st {};
    // Taken from the descriptor, not the name, so size and time belong to the very file that will
    // be read.
    if (::fstat(file->get(), &st) != 0) {
      return Err(detail::os_error("Failed to read file: ", std::error_code(errno, std::generic_category())));
    }
    // With the descriptor passed in, a missing or mismatched sidecar can be rebuilt, which reads
    // the whole file once under the lock. The FileReader still starts at the beginning, as it
    // keeps its own offset.
    auto metadata = load_metadata_blocking(target, nullptr, &st, file->get());
    if (!metadata) return Err(std::move(metadata).error());
    return OpenedObject{std::move(*metadata), std::make_unique<FileReader>(std::move(*file))};
  });
}

// Loads the whole object into memory; open() is the way to read it in pieces.
Task<StorageResult<StoredObject>> LocalStorageService::get(std::string key) const {
  auto target = resolve(key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  co_return co_await common::async::spawn_blocking([&]() -> StorageResult<StoredObject> {
    auto root = fs::open_root(root_dir_);
    if (!root) return Err(detail::os_error("Failed to read file: ", root.error()));
    auto dir = fs::open_dir(root->get(),
                            std::vector<std::string_view>(target->parent_dirs.begin(), target->parent_dirs.end()),
                            false);
    // Taken before the lock, and used later only for the time of rebuilt metadata. The size comes
    // from the bytes read under the lock, so a put landing in between cannot make the two
    // disagree.
    auto st = dir ? fs::stat_at(dir->get(), target->name) : fs::FsResult<struct stat>(Err(dir.error()));
    if (!st) {
      if (detail::is_not_found(st.error())) return Err(error::PlatformError::storage("File not found: " + key));
      return Err(detail::os_error("Failed to read file: ", st.error()));
    }
    std::lock_guard lock(key_lock(*target));
    auto bytes = fs::read_file_at(dir->get(), target->name);
    if (!bytes) {
      // Checked again because the object may have been removed between the stat and taking the
      // lock.
      if (detail::is_not_found(bytes.error())) return Err(error::PlatformError::storage("File not found: " + key));
      return Err(detail::os_error("Failed to read file: ", bytes.error()));
    }
    auto metadata = load_metadata_blocking(*target, &*bytes, &*st);
    if (!metadata) return Err(std::move(metadata).error());
    return StoredObject{std::move(*bytes), std::move(*metadata)};
  });
}

Task<StorageResult<StorageMetadata>> LocalStorageService::get_metadata(std::string key) const {
  auto target = resolve(key, KeyUse::Address);
  if (!target) co_return Err(std::move(target).error());
  co_return co_await common::async::spawn_blocking([&]() -> StorageResult<StorageMetadata> {
    auto root = fs::open_root(root_dir_);
    if (!root) return Err(detail::os_error("Failed to read file: ", root.error()));
    auto dir = fs::open_dir(root->get(),
                            std::vector<std::string_view>(target->parent_dirs.begin(), target->parent_dirs.end()),
                            false);
    // The stat only proves that the object exists, so a sidecar left without its file gives "File
    // not found" instead of stale metadata.
    auto st = dir ? fs::stat_at(dir->get(), target->name) : fs::FsResult<struct stat>(Err(dir.error()));
    if (!st) {
      if (detail::is_not_found(st.error())) return Err(error::PlatformError::storage("File not found: " + key));
      return Err(detail::os_error("Failed to read file: ", st.error()));
    }
    std::lock_guard lock(key_lock(*target));
    // No content is passed, so the sidecar is returned as stored, without the size comparison, and
    // a missing one is an error.
    return load_metadata_blocking(*target);
  });
}

}  // namespace platform::storage::local
