// Strict standard-alphabet base64 with canonical "=" padding, and lower-case hex.
// Decoding failures carry the exact descriptions the JavaScript atob reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decode: nothing skipped, padding required and canonical, unused bits zero.
// The error is one of "Invalid symbol B, offset N.", "Invalid input length: N",
// "Invalid last symbol B, offset N." or "Invalid padding".
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// The same strict decoding over a text that arrives in pieces: any split of a text gives the
// bytes and the error decode() gives for the whole. Feeding stops at the first faulty symbol;
// the checks of the end (length, padding, last symbol) are made by finish().
// Thread rule: one owner at a time.
class Decoder {
 public:
  // Decodes `piece`, appending its bytes to `out` (nullptr: checks and counts only). False once
  // an error is known (then error() says which).
  bool feed(std::string_view piece, std::vector<std::uint8_t>* out);
  // Checks the end of the text; false when it is not a whole, canonical encoding.
  bool finish();
  const std::string& error() const { return error_; }
  // Bytes the symbols fed so far decode to.
  std::uint64_t decoded_size() const { return symbols_ / 4 * 3 + (symbols_ % 4 == 0 ? 0 : symbols_ % 4 - 1); }

 private:
  bool fail(std::string text);

  std::uint64_t offset_ = 0;   // bytes fed so far
  std::uint64_t symbols_ = 0;  // of them, symbols before any padding
  std::uint64_t first_pad_ = 0;
  bool padded_ = false;
  unsigned char last_symbol_ = 0;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  std::string error_;
};

}  // namespace common::base64

namespace common::hex {
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Accepts upper and lower case; fails on odd length or a non-hex digit.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);
}  // namespace common::hex
