/*
 * Computes digests and HMACs with OpenSSL, either in one call or piece by piece through Hasher.
 * The algorithm is chosen in md_of(), which the one-shot, keyed and incremental paths share.
 * Results are written into a buffer of the largest digest size and then cut to the length OpenSSL
 * reports.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.hpp"

namespace common::digest {
namespace {

const EVP_MD* md_of(Algorithm alg) {
  switch (alg) {
    case Algorithm::Md5: return EVP_md5();
    case Algorithm::Sha1: return EVP_sha1();
    case Algorithm::Sha256: return EVP_sha256();
    case Algorithm::Sha384: return EVP_sha384();
    case Algorithm::Sha512: return EVP_sha512();
  }
  // Reached only by a value outside the enumerators; such a value hashes as SHA-256.
  return EVP_sha256();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> hash(Algorithm alg, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(alg), nullptr);
  // len is the real digest size, for example 32 of the EVP_MAX_MD_SIZE bytes for SHA-256.
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> hash(Algorithm alg, std::string_view data) {
  return hash(alg, bytes_of(data));
}

std::string hash_hex(Algorithm alg, std::string_view data) { return hex::encode(hash(alg, data)); }
std::string sha256_hex(std::string_view data) { return hash_hex(Algorithm::Sha256, data); }
std::string md5_hex(std::string_view data) { return hash_hex(Algorithm::Md5, data); }

std::vector<std::uint8_t> hmac(Algorithm alg, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(md_of(alg), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  out.resize(len);
  return out;
}

// The context is held as void*, so the header needs no OpenSSL include; each use casts it back.
Hasher::Hasher(Algorithm alg) : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md_of(alg), nullptr);
}
Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Hasher::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
void Hasher::update(std::string_view data) { update(bytes_of(data)); }
// Call once, after the last update(): finalising ends the digest, and Hasher has no way to start
// the context again.
std::vector<std::uint8_t> Hasher::finish() {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  out.resize(len);
  return out;
}

}  // namespace common::digest
