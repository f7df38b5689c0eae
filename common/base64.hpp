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

}  // namespace common::base64

namespace common::hex {
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Accepts upper and lower case; fails on odd length or a non-hex digit.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);
}  // namespace common::hex
