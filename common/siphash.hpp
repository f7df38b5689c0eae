// SipHash with a configurable number of compression (C) and finalisation (D) rounds over a
// 128-bit key: SipHasher13 for cheap content fingerprints, SipHasher24 for the standard PRF.
// A hasher is a plain value used by one thread; feed bytes with write() in any split, then finish().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace common {

template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    total_ += n;
    // Complete a partial block left by an earlier write.
    if (tail_len_ > 0) {
      while (tail_len_ < 8 && n > 0) {
        tail_ |= std::uint64_t{*p++} << (8 * tail_len_++);
        --n;
      }
      if (tail_len_ < 8) return;
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) compress(load_le(p));
    for (std::size_t i = 0; i < n; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
    tail_len_ = n;
  }
  void write(std::string_view data) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // A 64-bit integer as its 8 little-endian bytes.
  void write_u64_le(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write(std::span<const std::uint8_t>(bytes, 8));
  }

  // The hash of everything written. The hasher is spent afterwards.
  std::uint64_t finish() {
    compress(tail_ | (total_ << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace common
