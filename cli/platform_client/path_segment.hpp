// One path segment of a request URL from any text: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") percent-encoded, and the dots of a segment that is "." or
// ".." too, so no text can add segments, start a query or fragment, or be folded away by URL
// normalisation. The server decodes the segment back to the same bytes.
// Thread rule: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace brisendal::platform_client {

std::string encode_path_segment(std::string_view text);

}  // namespace brisendal::platform_client
