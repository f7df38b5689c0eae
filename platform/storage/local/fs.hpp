// File-system steps of the local storage backend that never leave the storage directory: every
// path below the root is walked one component at a time without following symbolic links.
// Blocking calls; run them on the blocking pool. File descriptors are owned by their Fd.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"

namespace platform::storage::local::fs {

template <class T>
using FsResult = common::Result<T, std::error_code>;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the outcome (a late write error shows up here).
  std::error_code close();

 private:
  int fd_ = -1;
};

// Text of an operating-system error ("No such file or directory").
std::string error_text(const std::error_code& ec);

// Creates a directory and its missing ancestors (the storage directory itself; follows links).
std::error_code create_directories(const std::string& path);

// Opens the storage directory (it may itself be reached through a link: it is trusted).
FsResult<Fd> open_root(const std::string& path);

// Opens the directory reached from `root` through `dirs`, refusing symbolic links; with `create`,
// missing directories are made (0755).
FsResult<Fd> open_dir(int root, std::span<const std::string_view> dirs, bool create);

// Removes, deepest first, the directories reached from `root` through `dirs` that are empty,
// keeping the first `keep` of them; stops at the first one that is not empty or cannot go.
// Returns how many were removed. Call it only inside ObjectWrites::when_idle.
std::size_t remove_empty_dirs(int root, std::span<const std::string_view> dirs, std::size_t keep);

// The object writes in progress in this process. A write (from creating its directories to its
// commit) holds a Registration; empty directories are removed only through when_idle, which runs
// while no write is in progress and none can start, so no write ever lands in a directory that
// is being removed. Thread-safe.
class ObjectWrites {
 public:
  class Registration {
   public:
    Registration();
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };
  // Runs `f` when no write is in progress (false: some is, and `f` did not run).
  static bool when_idle(const std::function<void()>& f);
};

// Status of `name` in `dir`, not following a final symbolic link.
FsResult<struct stat> stat_at(int dir, const std::string& name);

// The whole content of the regular file `name` in `dir` (a symbolic link is refused).
FsResult<std::vector<std::uint8_t>> read_file_at(int dir, const std::string& name);

// Opens the regular file `name` in `dir` for reading (a symbolic link or directory is refused).
FsResult<Fd> open_read_at(int dir, const std::string& name);

// Up to `max` bytes of `fd` from `offset`; fewer only at the end of the file.
FsResult<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t max);

// Removes the file `name` in `dir` (a directory is refused with EISDIR).
std::error_code unlink_at(int dir, const std::string& name);

// Seconds since the Unix epoch of a modification time; 0 before the epoch.
std::uint64_t mtime_seconds(const struct stat& st);

// Prefix of the hidden names of files being written.
inline constexpr std::string_view kTempPrefix = ".tmp-";

// A new file in a directory that becomes `name` on commit; gone again when dropped uncommitted.
// Where the file system allows, it has no name at all until it is committed, so a process that
// ends mid-write leaves nothing behind; otherwise it has a hidden name. Either way the file is
// locked (flock) while it is open, so remove_stale_temp_files never takes one in use. Owns the
// directory descriptor.
class TempFile {
 public:
  static FsResult<TempFile> create(Fd dir);
  TempFile(TempFile&& o) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  std::error_code write(std::span<const std::uint8_t> data);
  // Closes the file; reports a pending write error.
  std::error_code finish();
  // Renames the finished file to `name` in the same directory, replacing what is there.
  std::error_code commit(const std::string& name);
  int dir() const { return dir_.get(); }

 private:
  TempFile(Fd dir, Fd file, std::string name)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)) {}
  // Gives an unnamed file its hidden name (before the rename of commit).
  std::error_code link_name();
  Fd dir_;
  Fd file_;
  std::string name_;
  bool committed_ = false;
};

// Removes the hidden files of writes that never finished (a process that ended mid-write) below
// `root`, skipping those still locked by a writer; returns how many were removed.
std::size_t remove_stale_temp_files(const std::string& root);

}  // namespace platform::storage::local::fs
