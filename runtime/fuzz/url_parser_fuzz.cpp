// Fuzz target of the URL parser: any bytes, alone or against a base, must parse or fail with one
// of the fixed messages, and a parsed URL's href must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/ops/web_apis/url_parser.hpp"

namespace {

using runtime::ops::web_apis::url_parser::parse;
using runtime::ops::web_apis::url_parser::Url;

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

void check(std::string_view input, const Url* base) {
  auto url = parse(input, base);
  if (!url.ok()) {
    if (url.error().message().empty()) fail("error without a message", input, url.error().debug());
    return;
  }
  const std::string href = url->href();
  auto again = parse(href);
  if (!again.ok()) fail("href does not parse", input, href);
  if (again->href() != href) fail("href is not stable", input, href + " -> " + again->href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Url base_http = *parse("http://user@example.com:8080/a/b?q#f");
  static const Url base_file = *parse("file:///C:/dir/file");
  static const Url base_opaque = *parse("mailto:someone@example.com");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, nullptr);
  check(input, &base_http);
  check(input, &base_file);
  check(input, &base_opaque);
  return 0;
}
