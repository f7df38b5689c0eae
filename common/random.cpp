/*
 * Draws random values from OpenSSL, with fill as the single source that the other functions build
 * on. They report no errors: if the generator fails, fill ends the process.
 */
#include "common/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

namespace common::random {

void fill(std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The CSPRNG failing is not recoverable: never hand out predictable bytes.
    std::abort();
  }
}

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill(out.data(), n);
  return out;
}

std::uint64_t u64() {
  std::uint64_t v = 0;
  fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint64_t below(std::uint64_t bound) {
  // The largest multiple of bound that fits; draws at or above it are repeated, so each remainder
  // is equally likely. For bound 10, UINT64_MAX ends in 5, so the top six values are redrawn.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t v = u64();
    if (v < limit) return v % bound;
  }
}

std::string uuid_v4() {
  std::uint8_t b[16];
  fill(b, sizeof b);
  // Fixes the version and variant bits and keeps the rest random: 0xff becomes 0x4f here and 0xbf
  // in b[8].
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}"
      "{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string string_from(std::string_view alphabet, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[below(alphabet.size())]);
  return out;
}

}  // namespace common::random
