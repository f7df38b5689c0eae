#include "cli/platform_client/path_segment.hpp"

#include "runtime/ops/web_apis/url_percent.hpp"

namespace brisendal::platform_client {
namespace {

namespace url_percent = runtime::ops::web_apis::url_percent;

// Every byte but the unreserved ones of RFC 3986.
constexpr url_percent::EncodeSet all_but_unreserved() {
  url_percent::EncodeSet set{};
  for (int b = 0; b < 256; ++b) {
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    set[b] = !unreserved;
  }
  return set;
}

constexpr url_percent::EncodeSet kSegmentSet = all_but_unreserved();

}  // namespace

std::string encode_path_segment(std::string_view text) {
  // "." and ".." would be removed by URL normalisation before the request leaves.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  url_percent::append_encoded(out, text, kSegmentSet);
  return out;
}

}  // namespace brisendal::platform_client
