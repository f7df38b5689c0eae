/*
 * Turns bytes into base64 or hex text and back. Base64 decoding goes through a Decoder in two
 * stages: feed() handles symbols as they arrive, and finish() judges what depends on the total
 * length, so the bytes count as valid only after both succeed. The first error is kept in error_,
 * and from then on both calls return false.
 */
#include "common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace common::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 when it is outside the alphabet; "=" is also -1, so
// feed() handles it before the lookup.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" gives 19, 22, 5,
    // 46, which is "TWFu".
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // The missing low bits stay zero, as finish() demands on decoding: "M" (0x4d) gives 19 and 16,
    // so "TQ==".
    std::uint32_t v = in[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  Decoder decoder;
  if (!decoder.feed(text, &out) || !decoder.finish()) return Err(decoder.error());
  return out;
}

bool Decoder::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

bool Decoder::feed(std::string_view piece, std::vector<std::uint8_t>* out) {
  if (!error_.empty()) return false;
  for (char ch : piece) {
    const auto c = static_cast<unsigned char>(ch);
    const std::uint64_t at = offset_++;
    if (c == '=') {
      if (!padded_) {
        padded_ = true;
        first_pad_ = at;
      }
      continue;
    }
    const std::int8_t value = kTable[c];
    if (value < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, at));
    // Padding is only ever trailing.
    if (padded_) return fail(fmt::format("Invalid symbol {}, offset {}.", int{'='}, first_pad_));
    ++symbols_;
    last_symbol_ = c;
    if (out == nullptr) continue;
    // bits_ counts the bits not yet written out. Over four symbols it goes 6, then 12 to 4, 10 to
    // 2 and 8 to 0, giving three bytes. Older bits stay in acc_ above them and are masked off or
    // shifted out.
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(value);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out->push_back(static_cast<std::uint8_t>((acc_ >> bits_) & 0xff));
    }
  }
  return true;
}

bool Decoder::finish() {
  if (!error_.empty()) return false;
  // Without an error, each byte fed was either a symbol or an "=", so the difference is the
  // padding count.
  const std::uint64_t pads = offset_ - symbols_;
  const std::uint64_t tail = symbols_ % 4;
  // One leftover symbol carries 6 bits, too few for a byte.
  if (tail == 1) return fail(fmt::format("Invalid input length: {}", symbols_));
  if (pads > 0 && tail == 0) return fail(fmt::format("Invalid symbol {}, offset {}.", int{'='}, first_pad_));
  // A tail of 2 needs two "=", a tail of 3 needs one, and a full group needs none.
  if (pads != (4 - tail) % 4) return fail("Invalid padding");
  if (tail != 0) {
    // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 for two bytes,
    // leaving 2. "TR==" is refused because R is 17, whose low four bits are 1.
    const int unused_mask = tail == 2 ? 0x0f : 0x03;
    if (kTable[last_symbol_] & unused_mask) {
      return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol_, symbols_ - 1));
    }
  }
  return true;
}

}  // namespace common::base64

namespace common::hex {

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err(std::string("Odd number of digits"));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first one is reported.
      std::size_t at = hi < 0 ? 2 * i : 2 * i + 1;
      return Err(fmt::format("Invalid character {:?} at position {}", text[at], at));
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace common::hex
