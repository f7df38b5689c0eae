// What the runtime learns from a bundle's text (content hash, UTF-8 validity, handler name),
// worked out once per distinct content and remembered by the content itself. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace runtime::bundle_facts {

struct BundleFacts {
  std::string sha256_hex;      // of the bundle bytes
  bool valid_utf8 = false;     // the bytes are UTF-8 as they stand
  bool names_handler = false;  // the text mentions "handleRequest"
  bool ascii = false;          // every byte is below 0x80
};

// The facts of `code`: computed on first sight of this content, later answered after a plain byte
// comparison with the remembered text (no hashing or scanning of an unchanged bundle).
std::shared_ptr<const BundleFacts> of(std::string_view code);

}  // namespace runtime::bundle_facts
