#include "cli/commands/preview/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/storage/key.hpp"
#include "platform/unicode.hpp"

namespace brisendal::commands::preview {

std::string os_error_text(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " + std::to_string(code) + ")";
}

common::Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Err(os_error_text(errno));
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

bool path_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::string display_path(const std::filesystem::path& path) { return platform::storage::lossy_utf8(path.native()); }

}  // namespace brisendal::commands::preview
