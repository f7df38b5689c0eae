// Fuzz target of the manifest reader: any bytes must read or fail with a positioned message, and
// a manifest that reads must route a few paths without failing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"
#include "site/manifest.hpp"
#include "site/manifest_loader.hpp"

namespace {

// Aborting makes the fuzzer record the input as a crash. The precision bounds the print because
// the input has no terminator; output still stops at a NUL byte.
[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %s\n", what, static_cast<int>(input.size()), input.data(),
               detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto manifest = site::manifest::read_manifest(input);
  if (!manifest.ok()) {
    const auto& e = manifest.error();
    if (e.problem.empty()) fail("error without a problem", input, e.to_string());
    // Lines count from 1, and a column equal to the input size is accepted, for a failure at the
    // very end.
    if (e.line == 0 || e.column > input.size()) fail("position outside the input", input, e.to_string());
  } else {
    for (std::string_view path : {"/", "", "/api/x", "/index.html", " /a/ ", "/docs/"}) {
      (void)manifest->route_decision(path);
    }
    // The manifest's own entries are routed too, since the fixed paths above may match none of
    // them.
    for (const auto& p : manifest->routing.prerendered) (void)manifest->route_decision(p);
  }
  site::manifest::ManifestLoader loader;
  auto loaded = loader.load_from_bytes(input);
  // Restates the loader's acceptance rule independently. manifest.ok() must come before the
  // dereferences, which short-circuiting then skips for a failed read.
  const bool valid = platform::unicode::is_valid_utf8(input) && manifest.ok() && manifest->version == 2 &&
                     manifest->runtime == "brisendal";
  if (loaded.ok() != valid) {
    fail("loader and reader disagree", input, loaded.ok() ? "loaded" : loaded.error().to_string());
  }
  return 0;
}
