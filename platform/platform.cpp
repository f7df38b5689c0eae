#include "platform/platform.hpp"

#include <system_error>

namespace platform::platform {

std::filesystem::path find_project_root_from(const std::filesystem::path& start) {
  static const char* const kMarkers[] = {"package.json", "Cargo.toml", ".git", ".brisendal"};
  for (std::filesystem::path dir = start;;) {
    for (const char* marker : kMarkers) {
      std::error_code ec;
      if (std::filesystem::exists(dir / marker, ec)) return dir;
    }
    std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return start;
    dir = std::move(parent);
  }
}

std::optional<std::filesystem::path> find_project_root() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return find_project_root_from(cwd);
}

}  // namespace platform::platform
