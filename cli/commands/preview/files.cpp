#include "cli/commands/preview/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/storage/key.hpp"
#include "platform/unicode.hpp"

namespace brisendal::commands::preview {

std::string os_error_text(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " + std::to_string(code) + ")";
}

namespace {

// What kind of entry a mode describes, for messages.
std::string_view kind_of(unsigned mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISREG(mode)) return "a regular file";
  return "not a regular file";
}

}  // namespace

common::Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  // Opened without blocking: a FIFO in the file's place must not hold the caller until a writer
  // comes. What is not a regular file (or a directory, whose read says so) is refused at once.
  struct stat st {};
  // A socket cannot even be opened: say what it is rather than the open's error.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return common::Err("it is " + std::string(kind_of(st.st_mode)) + ", not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Err(os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return common::Err(os_error_text(code));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return common::Err("it is " + std::string(kind_of(st.st_mode)) + ", not a regular file");
  }
  ::fcntl(fd, F_SETFL, 0);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return common::Err(os_error_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!platform::unicode::is_valid_utf8(text)) return common::Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::optional<std::string> unreadable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return "it is " + std::string(kind_of(st.st_mode)) + ", not a regular file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error_text(errno);
  ::close(fd);
  return std::nullopt;
}

std::optional<std::string> unreadable_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return "it is " + std::string(kind_of(st.st_mode)) + ", not a directory";
  // Listing needs read permission, reaching the files inside needs search permission.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  const bool searchable = ::faccessat(fd, ".", X_OK, AT_EACCESS) == 0;
  const int code = errno;
  ::close(fd);
  if (!searchable) return os_error_text(code);
  return std::nullopt;
}

bool path_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::string display_path(const std::filesystem::path& path) { return platform::storage::lossy_utf8(path.native()); }

}  // namespace brisendal::commands::preview
