/*
 * Replaces a file by writing a randomly named sibling and renaming it over the target. The order
 * matters: write, fsync, close, rename, then fsync of the directory. TempFile owns the descriptor
 * and the name meanwhile, so an early return on error closes and removes the sibling.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/random.hpp"

namespace common {
namespace {

// Call it straight after the failing call, since a later system call may overwrite errno. In the
// error returns below it runs before ~TempFile does its own close and unlink.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes and removes the temporary file unless the rename took it.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  std::error_code close() {
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again even
    // when this close reports an error.
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }
  void renamed() { renamed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool renamed_ = false;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write() may accept fewer bytes than asked; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path target = path;
  // rename() would replace the link itself, so the link is resolved first and the file it points
  // to is replaced.
  if (std::filesystem::is_symlink(path, ec)) {
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return Err(ec);
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  const std::filesystem::path dir = target.parent_path();
  const std::string name = "." + target.filename().string() + "." +
                           random::string_from("abcdefghijklmnopqrstuvwxyz0123456789", 10) + ".tmp";
  const std::filesystem::path temp_path = dir.empty() ? std::filesystem::path(name) : dir / name;

  // O_EXCL makes the open fail if the name is already taken, so another writer's temporary file is
  // never reused.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err(last_error());
  TempFile temp(temp_path, fd);
  // The umask trims the mode given to open(), so an existing file's bits are set explicitly here.
  if (exists && ::fchmod(temp.fd(), existing.st_mode & 07777) != 0) return Err(last_error());
  if (auto e = write_all(temp.fd(), bytes)) return Err(e);
  // The data must be on disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (::fsync(temp.fd()) != 0) return Err(last_error());
  if (auto e = temp.close()) return Err(e);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return Err(last_error());
  temp.renamed();
  // The rename itself reaches the disk with the directory.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<void, std::error_code> write_json_file(const std::filesystem::path& path, const Json& value) {
  return write_file_atomically(path, json_pretty(value));
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace common
