#include "site/file_resolver/file_system.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/async/blocking_pool.hpp"
#include "common/async/error.hpp"
#include "site/file_resolver/cache_control.hpp"
#include "site/file_resolver/content_type.hpp"
#include "site/file_resolver/etag.hpp"
#include "site/file_resolver/request_path.hpp"

namespace site::file_resolver {

using common::Err;
using common::async::Task;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Errors that mean "there is no such file to serve here" rather than a failing system.
bool is_absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == EISDIR || err == EXDEV || err == ELOOP ||
         err == ENAMETOOLONG || err == ENXIO;
}

ServerError failure(int err, const std::string& request_path) {
  if (is_absent(err)) return ServerError::static_file_not_found(request_path);
  return ServerError::file_system(std::error_code(err, std::generic_category()));
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Kernels without openat2: walk the path one component at a time and refuse every symbolic link.
int open_walk(int base_fd, const std::string& relative) {
  Fd dir;
  int at = base_fd;
  std::size_t start = 0;
  while (true) {
    auto slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {  // could climb out of the base
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      return ::openat(at, part.empty() ? "." : part.c_str(), kOpenFlags | O_NOFOLLOW);
    }
    if (!part.empty()) {
      int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      dir = Fd(next);
      at = next;
    }
    start = slash + 1;
  }
}

// Opens `relative` beneath `base_fd`: symbolic links are followed only while they stay inside.
int open_beneath(int base_fd, const std::string& relative, BeneathOpen mode) {
  if (mode == BeneathOpen::Walk) return open_walk(base_fd, relative);
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, base_fd, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // Without openat2 (old kernels; container filters answer ENOSYS or EPERM) walk instead.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return open_walk(base_fd, relative);
  return fd;
}

}  // namespace

ServerResult<std::string> read_beneath(const std::string& base, const std::string& relative,
                                       const std::string& request_path, BeneathOpen how) {
  if (relative.empty()) return Err(ServerError::static_file_not_found(request_path));
  Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Err(failure(errno, request_path));
  Fd file(open_beneath(dir.get(), relative, how));
  if (!file) return Err(failure(errno, request_path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Err(failure(errno, request_path));
  // Directories, pipes, sockets and devices are not files to serve (a pipe could block a read).
  if (!S_ISREG(st.st_mode)) return Err(ServerError::static_file_not_found(request_path));
  // A regular file never blocks; clear O_NONBLOCK anyway so a short read means the end.
  ::fcntl(file.get(), F_SETFL, 0);
  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) content.resize(content.size() + std::max<std::size_t>(content.size() / 2, 4096));
    ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(failure(errno, request_path));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return content;
}

FileSystemResolver::FileSystemResolver(std::filesystem::path root, FileCacheOptions cache)
    : root_(std::move(root)), cache_(std::make_shared<FileCache>(kTtl, std::move(cache))) {}

std::optional<FileSystemResolver::Location> FileSystemResolver::resolve_path(
    std::string_view request_path, const platform::tenant::TenantContext* tenant) const {
  std::string_view rest = without_leading_slashes(request_path);
  if (escapes_its_base(rest)) return std::nullopt;
  Location location;
  location.base = tenant && tenant->deployment_path ? *tenant->deployment_path : root_.string();
  if (location.base.find('\0') != std::string::npos) return std::nullopt;
  location.relative = std::string(rest);
  return location;
}

Task<ServerResult<ResolvedFile>> FileSystemResolver::resolve(std::string path,
                                                             const platform::tenant::TenantContext* tenant) const {
  auto location = resolve_path(path, tenant);
  if (!location) co_return Err(ServerError::static_file_not_found(std::move(path)));
  // Keyed by the base and the path beneath it (a NUL, which neither may hold, between them), so
  // one deployment never answers for another and request paths naming one file share an entry.
  std::string key = location->base;
  key.push_back('\0');
  key += location->relative;

  const std::string_view cache_control = determine_cache_control(path);
  if (auto hit = cache_->get(key)) {
    // The Cache-Control value follows the request path, which the key does not hold.
    if (hit->metadata.cache_control != cache_control) hit->metadata.cache_control = std::string(cache_control);
    co_return std::move(*hit);
  }

  ServerResult<std::string> read = Err(ServerError::internal("unreachable"));
  try {
    read = co_await common::async::spawn_blocking(
        [&] { return read_beneath(location->base, location->relative, path); });
  } catch (const common::async::BlockingPoolError&) {
    read = Err(ServerError::file_system(std::make_error_code(std::errc::resource_unavailable_try_again)));
  } catch (const std::bad_alloc&) {
    read = Err(ServerError::file_system(std::make_error_code(std::errc::not_enough_memory)));
  } catch (const std::length_error&) {
    read = Err(ServerError::file_system(std::make_error_code(std::errc::not_enough_memory)));
  }
  if (!read) co_return Err(std::move(read).error());

  ResolvedFile file;
  file.content = std::make_shared<const std::string>(std::move(*read));
  file.metadata.content_type = std::string(content_type_of(location->relative));
  file.metadata.etag = "\"" + calculate_etag(*file.content) + "\"";
  file.metadata.cache_control = std::string(cache_control);
  file.metadata.size = file.content->size();
  cache_->insert(std::move(key), file);
  co_return file;
}

}  // namespace site::file_resolver
