// Random bytes, numbers and identifiers from OpenSSL's CSPRNG (thread-safe).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::random {

std::vector<std::uint8_t> bytes(std::size_t n);
void fill(std::uint8_t* out, std::size_t n);
std::uint64_t u64();
// Uniform in [0, bound), bound > 0, without modulo bias.
std::uint64_t below(std::uint64_t bound);
// Lower-case hyphenated UUID version 4 ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string uuid_v4();
// n characters drawn uniformly from alphabet.
std::string string_from(std::string_view alphabet, std::size_t n);

}  // namespace common::random
