/*
 * Decides whether an object key or tenant base path is acceptable, and breaks paths into
 * components. key_fault() names the first broken rule; validate_key() and validate_base_path()
 * turn it into an error and also keep callers out of the sidecar directory. Empty and "."
 * components are skipped both when looking for the first name and in path_components(), so the
 * checks and the resulting path agree.
 */
#include "platform/storage/key.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace platform::storage {

namespace {

// Empty components are passed on: "a//b/" yields "a", "", "b" and "". The `<=` lets through the
// one after a trailing slash, and makes an empty text yield one empty component.
template <class F>
void for_each_component(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view first_component(std::string_view text) {
  for (;;) {
    std::size_t end = text.find('/');
    std::string_view c = text.substr(0, end);
    if (!c.empty() && c != ".") return c;
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
}

}  // namespace

// is_length_fault() compares addresses, not text, so key_fault() must return these very constants
// for its length faults.
constexpr const char* kTooLong = "longer than 1024 bytes";
constexpr const char* kComponentTooLong = "a path component longer than 255 bytes";

const char* key_fault(std::string_view key, KeyUse use) {
  // Length comes first, so an overlong key gets a length fault whatever else is wrong with it, and
  // validate_key() shortens it in the message.
  if (use == KeyUse::Store) {
    if (key.size() > kMaxKeyBytes) return kTooLong;
    bool long_component = false;
    for_each_component(key, [&](std::string_view c) { long_component = long_component || c.size() > kMaxComponentBytes; });
    if (long_component) return kComponentTooLong;
  }
  if (key.empty()) return "empty";
  if (key.front() == '/') return "absolute";
  if (first_component(key).empty()) return "no name";
  if (key.find('\0') != std::string_view::npos) return "NUL byte";
  if (use == KeyUse::Store && key.find('\\') != std::string_view::npos) return "backslash";
  bool parent = false;
  for_each_component(key, [&](std::string_view c) { parent = parent || c == ".."; });
  return parent ? "parent component" : nullptr;
}

bool is_length_fault(const char* fault) { return fault == kTooLong || fault == kComponentTooLong; }

common::Result<void, error::PlatformError> validate_key(std::string_view key, std::string_view base_path,
                                                        KeyUse use) {
  if (const char* fault = key_fault(key, use)) {
    // A key refused for its length is shown shortened, with the reason.
    if (is_length_fault(fault)) {
      // The cut at 64 bytes may fall inside a character, which lossy_utf8() then replaces.
      return common::Err(error::PlatformError::invalid_key(
          fmt::format("{}... ({} bytes: {})", lossy_utf8(key.substr(0, 64)), key.size(), fault)));
    }
    return common::Err(error::PlatformError::invalid_key(std::string(key)));
  }
  // Only a key at the top level can reach the sidecars: "./.metadata/x" is refused with an empty
  // base path, but under the base "t1" it names an ordinary directory.
  if (first_component(base_path).empty() && first_component(key) == kMetadataDirName) {
    return common::Err(error::PlatformError::invalid_key(std::string(key)));
  }
  return {};
}

common::Result<void, error::PlatformError> validate_base_path(std::string_view base_path) {
  if (base_path.empty()) return {};
  if (key_fault(base_path) != nullptr || first_component(base_path) == kMetadataDirName) {
    return common::Err(error::PlatformError::invalid_key(std::string(base_path)));
  }
  return {};
}

// The result holds views into both arguments, which must outlive it. A ".." is not filtered out,
// so validate the paths first.
std::vector<std::string_view> path_components(std::string_view base_path, std::string_view key) {
  std::vector<std::string_view> out;
  auto add = [&](std::string_view c) {
    if (!c.empty() && c != ".") out.push_back(c);
  };
  if (!base_path.empty()) for_each_component(base_path, add);
  for_each_component(key, add);
  return out;
}

error::PlatformError file_too_large(std::uint64_t max_file_size) {
  return error::PlatformError::storage(fmt::format("File size exceeds maximum {}", max_file_size));
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (;;) {
    auto fault = unicode::find_utf8_fault(text);
    if (!fault) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // Without an error length there is no point to resume from, so one replacement character
    // stands for the rest of the text.
    if (!fault->error_len) return out;
    text.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
}

}  // namespace platform::storage
