/*
 * Reads a whole file through POSIX calls and returns its text, or an error built from errno or
 * from a failed UTF-8 check.
 */
#include "cli/commands/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "platform/unicode.hpp"

namespace brisendal::commands {

common::Result<std::string, common::ErrorValue> read_text_file(const std::filesystem::path& path) {
  auto os_failure = [] {
    return common::Err(common::ErrorValue(common::os_error_text({errno, std::system_category()})));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure();
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      auto failure = os_failure();
      ::close(fd);
      return failure;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may be split between two reads.
  if (!platform::unicode::is_valid_utf8(text))
    return common::Err(common::ErrorValue("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace brisendal::commands
