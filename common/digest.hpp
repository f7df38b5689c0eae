// Message digests (MD5, SHA-1/256/384/512) and HMAC over OpenSSL's EVP interface.
// All functions are thread-safe and return raw digest bytes; hex helpers give lower-case text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::digest {

enum class Algorithm { Md5, Sha1, Sha256, Sha384, Sha512 };

std::vector<std::uint8_t> hash(Algorithm alg, std::span<const std::uint8_t> data);
std::vector<std::uint8_t> hash(Algorithm alg, std::string_view data);
std::string hash_hex(Algorithm alg, std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

std::vector<std::uint8_t> hmac(Algorithm alg, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data);

// Incremental hashing for streamed content (object uploads, file entity tags).
class Hasher {
 public:
  explicit Hasher(Algorithm alg);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  std::vector<std::uint8_t> finish();

 private:
  void* ctx_;
};

}  // namespace common::digest
