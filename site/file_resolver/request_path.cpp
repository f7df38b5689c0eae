/*
 * Trims and checks paths as views of the caller's bytes, without copying or decoding them.
 */
#include "site/file_resolver/request_path.hpp"

namespace site::file_resolver {

std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool escapes_its_base(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    // Compares whole segments: "a/../b" and a final ".." are refused, "a/..b" passes.
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace site::file_resolver
