/*
 * Opens, reads, replaces and removes files relative to directory descriptors instead of full
 * paths. Callers start with open_root, and open_dir then walks down one component at a time,
 * refusing symbolic links, so a path cannot be redirected out of the tree below the root. New
 * content goes through a TempFile in the order create, write, finish, commit, which makes it
 * appear under its final name in one rename. A TempFile holds a file lock while it is being
 * written, and the stale-file sweep tests that lock to tell abandoned files from live ones. A
 * process-wide counter lets cleanup work run only while no write is registered.
 */
#include "platform/storage/local/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/random.hpp"

namespace platform::storage::local::fs {

namespace {

// Reads errno, so it has to run before any other call that may change it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

int open_nofollow_dir(int dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first; otherwise the assignment in open_dir's walk
    // would leak one descriptor per path component.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() { close(); }

std::error_code Fd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR, so that case counts as
  // success and is not retried, as a retry could close a number another thread has just been
  // given.
  if (rc != 0 && errno != EINTR) return last_error();
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::error_code create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The second test of ec separates "exists but is no directory" from a failed is_directory call,
  // whose own error is kept.
  if (!ec && !std::filesystem::is_directory(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  return ec;
}

FsResult<Fd> open_root(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::Err(last_error());
  return Fd(fd);
}

FsResult<Fd> open_dir(int root, std::span<const std::string_view> dirs, bool create) {
  // Works on a duplicate so the caller keeps ownership of root; with no components the result is
  // simply another descriptor for root.
  int dup = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return common::Err(last_error());
  Fd current(dup);
  std::string name;
  for (std::string_view component : dirs) {
    name.assign(component);
    int fd = open_nofollow_dir(current.get(), name);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another writer may create the same directory between the failed
      // open and this call; the reopen then picks up whichever one exists.
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return common::Err(last_error());
      }
      fd = open_nofollow_dir(current.get(), name);
    }
    if (fd < 0) return common::Err(last_error());
    current = Fd(fd);
  }
  return current;
}

// Removes from the deepest directory upwards, leaving the first `keep` components alone. With dirs
// a, b, c and keep 1 it tries c, then b, and returns 2 if both were empty.
std::size_t remove_empty_dirs(int root, std::span<const std::string_view> dirs, std::size_t keep) {
  // Descriptors of every directory on the way, so each removal names its entry in its parent.
  std::vector<Fd> chain;
  int dup = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  chain.emplace_back(dup);
  std::string name;
  for (std::string_view component : dirs) {
    name.assign(component);
    int fd = open_nofollow_dir(chain.back().get(), name);
    if (fd < 0) return 0;
    chain.emplace_back(fd);
  }
  std::size_t removed = 0;
  for (std::size_t i = dirs.size(); i > keep; --i) {
    chain.pop_back();
    name.assign(dirs[i - 1]);
    // The system refuses to remove a directory that still has entries, so no separate emptiness
    // check is needed, and the first refusal ends the climb because the parents are then not empty
    // either.
    if (::unlinkat(chain.back().get(), name.c_str(), AT_REMOVEDIR) != 0) break;
    ++removed;
  }
  return removed;
}

namespace {
std::mutex g_writes_mutex;
std::size_t g_writes = 0;  // guarded by g_writes_mutex
}  // namespace

ObjectWrites::Registration::Registration() {
  std::lock_guard lock(g_writes_mutex);
  ++g_writes;
}

ObjectWrites::Registration::~Registration() {
  std::lock_guard lock(g_writes_mutex);
  --g_writes;
}

// f runs with the mutex held, so a new Registration blocks until it returns. For the same reason f
// must not create a Registration or call when_idle itself, which would deadlock.
bool ObjectWrites::when_idle(const std::function<void()>& f) {
  std::lock_guard lock(g_writes_mutex);
  if (g_writes != 0) return false;
  f();
  return true;
}

FsResult<struct stat> stat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return common::Err(last_error());
  return st;
}

FsResult<Fd> open_read_at(int dir, const std::string& name) {
  int raw;
  do {
    raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return common::Err(last_error());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::Err(last_error());
  if (S_ISDIR(st.st_mode)) return common::Err(std::make_error_code(std::errc::is_a_directory));
  return fd;
}

FsResult<std::vector<std::uint8_t>> read_file_at(int dir, const std::string& name) {
  auto fd = open_read_at(dir, name);
  if (!fd) return common::Err(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return common::Err(last_error());
  std::vector<std::uint8_t> out;
  // The size is only a hint to avoid regrowth; the loop reads to end of file, so a file that
  // changes size meanwhile is still handled.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Err(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Returns fewer than max bytes only at end of file. For a 10-byte file, offset 6 and max 8, the
// first pread gives 4, the next gives 0, and the result is cut to 4. pread leaves the descriptor's
// own position untouched.
FsResult<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t max) {
  std::vector<std::uint8_t> out(max);
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Err(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::error_code unlink_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    // Linux answers EISDIR for a directory; keep that text for callers.
    return last_error();
  }
  return {};
}

// Times before 1970 become 0, since the result is unsigned.
std::uint64_t mtime_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

namespace {

std::string temp_name() { return std::string(kTempPrefix) + common::random::string_from("0123456789abcdef", 24); }

// Linking an unnamed file needs /proc (or a capability this process rarely has).
bool can_link_unnamed() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

}  // namespace

FsResult<TempFile> TempFile::create(Fd dir) {
  if (can_link_unnamed()) {
    int fd = ::openat(dir.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      // The empty name marks an unnamed file: link_name has to give it one before the rename, and
      // the destructor has nothing to unlink.
      return TempFile(std::move(dir), Fd(fd), std::string());
    }
    // EOPNOTSUPP/EISDIR: this file system has no unnamed files; use a hidden name instead.
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = temp_name();
    int fd = ::openat(dir.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      return TempFile(std::move(dir), Fd(fd), std::move(name));
    }
    // Only a name collision is worth another random name; other errors would recur.
    if (errno != EEXIST) return common::Err(last_error());
  }
  return common::Err(std::make_error_code(std::errc::file_exists));
}

// Dropping an uncommitted file discards it: a named one is unlinked here, while an unnamed one
// vanishes when its descriptor closes.
TempFile::~TempFile() {
  if (!committed_ && dir_.valid() && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
  file_.close();
}

// linkat cannot replace an existing entry, so an unnamed file first gets a temporary name, which
// commit then renames over the target.
std::error_code TempFile::link_name() {
  if (!name_.empty()) return {};
  const std::string proc = "/proc/self/fd/" + std::to_string(file_.get());
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = temp_name();
    if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) return last_error();
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code TempFile::write(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(file_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code TempFile::finish() {
  // The descriptor stays open (and locked) until the file is committed or dropped.
  if (::fsync(file_.get()) != 0) return last_error();
  return {};
}

// Call finish first, so that the content is on disk before the name points to it.
std::error_code TempFile::commit(const std::string& name) {
  if (auto ec = link_name()) return ec;
  if (::renameat(dir_.get(), name_.c_str(), dir_.get(), name.c_str()) != 0) return last_error();
  committed_ = true;
  file_.close();
  // The rename itself is durable only once the directory is synced.
  if (::fsync(dir_.get()) != 0) return last_error();
  return {};
}

namespace {

std::size_t sweep_dir(int dir, int depth) {
  if (depth > 64) return 0;
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and dir
  // stays usable for the steps below.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* stream = ::fdopendir(dup);
  if (stream == nullptr) {
    ::close(dup);
    return 0;
  }
  // Names are collected before anything is unlinked, so removals do not disturb the directory
  // scan.
  std::vector<std::string> temps;
  std::vector<std::string> dirs;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report entry types, so the type is looked up without following
    // links.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (name.starts_with(kTempPrefix) && !is_dir) {
      temps.emplace_back(name);
    } else if (is_dir) {
      dirs.emplace_back(name);
    }
  }
  ::closedir(stream);
  std::size_t removed = 0;
  for (const auto& name : temps) {
    // O_NONBLOCK keeps the open from hanging if the entry is a FIFO.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    Fd held(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // a writer still has it
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  for (const auto& name : dirs) {
    int fd = open_nofollow_dir(dir, name);
    if (fd < 0) continue;
    Fd sub(fd);
    removed += sweep_dir(sub.get(), depth + 1);
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::string& root) {
  auto dir = open_root(root);
  if (!dir) return 0;
  return sweep_dir(dir->get(), 0);
}

}  // namespace platform::storage::local::fs
