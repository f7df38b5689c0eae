/*
 * Implements AES encryption and decryption, digests, random values and key generation as plain
 * functions that report failure through results. Cipher calls have two layers: cipher_op validates
 * the algorithm, parameters and key size and words the errors, then the functions in aes check
 * sizes again and drive OpenSSL. Those inner functions answer one fixed text for whatever goes
 * wrong, so detailed messages come only from the validation before them. Binary results leave as
 * base64 text, random values and key bytes as JSON numbers.
 */
#include "runtime/ops/web_apis/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/random.hpp"

namespace runtime::ops::web_apis {

namespace {

using host::OpError;

// Fixed text after "AES-GCM ... failed: ": says nothing about the cause.
constexpr std::string_view kCipherFailure = "cipher operation failed";
// GCM limit on one message: 2^39 - 256 bits.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;

// Lets CipherCtx release the context on every return path, including the early failure returns.
// unique_ptr does not call the deleter for a null pointer.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Null means an unsupported key size; callers must test for it before using the cipher. A 24-byte
// key gets null, as AES-192 is not offered.
const EVP_CIPHER* gcm_cipher(std::size_t key_size) {
  return key_size == 16 ? EVP_aes_128_gcm() : key_size == 32 ? EVP_aes_256_gcm() : nullptr;
}
const EVP_CIPHER* ctr_cipher(std::size_t key_size) {
  return key_size == 16 ? EVP_aes_128_ctr() : key_size == 32 ? EVP_aes_256_ctr() : nullptr;
}

// EVP update in pieces that fit its int length. GCM and CTR are stream modes: each piece's
// output has the piece's length.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  // 2^30 stays below the largest 32-bit int, so the cast of n is exact. An input of 2.5 GiB goes
  // through as pieces of 1, 1 and 0.5 GiB; an empty input skips the loop and succeeds.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kStep, in.size() - done);
    int len = 0;
    // The caller must supply at least in.size() writable bytes at `out`, since each piece is
    // written at the same offset it was read from.
    if (EVP_CipherUpdate(ctx, out + done, &len, in.data() + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n)
      return false;
    done += n;
  }
  return true;
}

// Byte array parameter ("iv", "counter"): each element a non-negative integer below 2^32,
// of which the low 8 bits are taken.
std::optional<Bytes> byte_array(const common::Json& array) {
  Bytes out;
  out.reserve(array.size());
  // One bad element rejects the whole array. JSON numbers may arrive as unsigned, signed or
  // floating point, so each form is brought to the same unsigned value first.
  for (const auto& v : array) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i < 0) return std::nullopt;
      n = static_cast<std::uint64_t>(i);
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // The negated comparison also rejects NaN. Checking the range before the cast matters
      // because converting an out-of-range double to an integer is undefined; 3.0 passes as 3,
      // while 3.5 is refused.
      if (!(d >= 0) || d != std::floor(d) || d >= 4294967296.0) return std::nullopt;
      n = static_cast<std::uint64_t>(d);
    } else {
      return std::nullopt;
    }
    if (n > 0xffffffffu) return std::nullopt;
    // Larger values wrap instead of failing: 300 is stored as 300 & 0xff = 44.
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

enum class Direction { Encrypt, Decrypt };

// The order of the checks decides which message a call with several mistakes gets: algorithm,
// presence of the parameter, its elements, its length, then key size. No cipher work starts until
// all of them pass.
common::Result<std::string, OpError> cipher_op(Direction dir, std::string_view algorithm,
                                               ByteView key, ByteView data,
                                               const common::Json& params) {
  const bool enc = dir == Direction::Encrypt;
  const bool gcm = algorithm == "AES-GCM";
  if (!gcm && algorithm != "AES-CTR") {
    return common::Err(OpError::invalid_input(
        std::string(enc ? "Unsupported encryption algorithm: " : "Unsupported decryption algorithm: ") +
        std::string(algorithm)));
  }
  const char* member = gcm ? "iv" : "counter";
  // The is_object test must come first, since the lookups after it are meant for an object. A
  // missing member and one that is not an array get the same message.
  const bool present = params.is_object() && params.contains(member) && params[member].is_array();
  if (!present) {
    return common::Err(OpError::invalid_input(gcm ? "AES-GCM requires 'iv' parameter"
                                                  : "AES-CTR requires 'counter' parameter"));
  }
  auto block = byte_array(params[member]);
  if (!block) {
    return common::Err(OpError::invalid_input(gcm ? "Invalid IV byte" : "Invalid counter byte"));
  }
  if (gcm && block->size() != 12)
    return common::Err(OpError::invalid_input("AES-GCM IV must be 12 bytes"));
  if (!gcm && block->size() != 16)
    return common::Err(OpError::invalid_input("AES-CTR counter must be 16 bytes"));
  if (key.size() != 16 && key.size() != 32)
    return common::Err(OpError::invalid_input("Invalid AES key size. Must be 16 or 32 bytes"));

  // CTR needs no direction: it XORs the data with a keystream, and applying the same keystream
  // twice restores the input. GCM needs separate functions because one appends a tag and the other
  // checks it.
  common::Result<Bytes, std::string> out = gcm ? (enc ? aes::gcm_encrypt(key, *block, data)
                                                      : aes::gcm_decrypt(key, *block, data))
                                               : aes::ctr(key, *block, data);
  if (!out.ok()) {
    if (gcm) {
      // Failures past validation are reported as a different error kind from bad input. For
      // decryption this includes a tag that does not verify.
      return common::Err(OpError::other(
          std::string(enc ? "AES-GCM encryption failed: " : "AES-GCM decryption failed: ") +
          out.error()));
    }
    return common::Err(OpError::other("AES-CTR failed: " + out.error()));
  }
  return common::base64::encode(*out);
}

}  // namespace

namespace aes {

common::Result<Bytes, std::string> gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (!cipher || iv.size() != 12 || plaintext.size() > kGcmMaxPlaintext)
    return common::Err(std::string(kCipherFailure));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The extra 16 bytes hold the tag directly behind the ciphertext, so a 5-byte plaintext gives 21
  // bytes.
  Bytes out(plaintext.size() + 16);
  int fin = 0;
  // The order is fixed by EVP: choose the cipher, set the IV length, load key and IV, process the
  // data, finish, and only then read the tag, which does not exist before the final call. The
  // final call adds no bytes in GCM, so the tag can start at plaintext.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
      !update(ctx.get(), out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
    return common::Err(std::string(kCipherFailure));
  return out;
}

common::Result<Bytes, std::string> gcm_decrypt(ByteView key, ByteView iv, ByteView input) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  // Exactly 16 bytes is valid input: a tag over an empty plaintext. The check also keeps the
  // subtraction below from wrapping.
  if (!cipher || iv.size() != 12 || input.size() < 16)
    return common::Err(std::string(kCipherFailure));
  // For 20 bytes of input, n is 4: bytes 0 to 3 are ciphertext and bytes 4 to 19 the tag.
  const std::size_t n = input.size() - 16;
  Bytes tag(input.begin() + static_cast<std::ptrdiff_t>(n), input.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(n + 16);  // room for the final call
  int fin = 0;
  // The tag has to be set before the final call, because that call does the verification. By then
  // `out` already holds decrypted bytes, so it may be returned only after the whole chain has
  // succeeded.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
      !update(ctx.get(), out.data(), input.first(n)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1)
    return common::Err(std::string(kCipherFailure));
  out.resize(n);
  return out;
}

common::Result<Bytes, std::string> ctr(ByteView key, ByteView counter, ByteView data) {
  const EVP_CIPHER* cipher = ctr_cipher(key.size());
  if (!cipher || counter.size() != 16) return common::Err(std::string(kCipherFailure));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(data.size() + 16);
  int fin = 0;
  // The encrypt calls serve both directions here. CTR carries no tag, so a wrong key or counter
  // gives different bytes, not an error.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), counter.data()) != 1 ||
      !update(ctx.get(), out.data(), data) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + data.size(), &fin) != 1)
    return common::Err(std::string(kCipherFailure));
  // Drops the spare 16 bytes, so the output is as long as the input.
  out.resize(data.size());
  return out;
}

}  // namespace aes

std::string crypto_random_uuid() { return common::random::uuid_v4(); }

common::Result<common::Json, OpError> crypto_get_random_values(const common::Json& array) {
  if (!array.is_array()) return common::Err(OpError::invalid_input("Invalid array input"));
  // The limit counts elements, each standing for one byte; the values of the elements are never
  // read. Checking first avoids generating bytes for a request that will be refused.
  if (array.size() > kMaxRandomValuesBytes) {
    return common::Err(OpError::invalid_input(
        "getRandomValues can fill at most 65536 bytes, asked for " + std::to_string(array.size())));
  }
  const Bytes bytes = common::random::bytes(array.size());
  common::Json out = common::Json::array();
  for (auto b : bytes) out.push_back(static_cast<unsigned>(b));
  return out;
}

// Names are compared exactly, so "sha-256" in lower case is unsupported.
common::Result<std::string, OpError> crypto_subtle_digest(std::string_view algorithm,
                                                          ByteView data) {
  common::digest::Algorithm alg;
  if (algorithm == "SHA-1") {
    alg = common::digest::Algorithm::Sha1;
  } else if (algorithm == "SHA-256") {
    alg = common::digest::Algorithm::Sha256;
  } else if (algorithm == "SHA-384") {
    alg = common::digest::Algorithm::Sha384;
  } else if (algorithm == "SHA-512") {
    alg = common::digest::Algorithm::Sha512;
  } else {
    return common::Err(
        OpError::invalid_input("Unsupported algorithm: " + std::string(algorithm)));
  }
  return common::base64::encode(common::digest::hash(alg, data));
}

common::Result<std::string, OpError> crypto_subtle_encrypt(std::string_view algorithm,
                                                           ByteView key, ByteView data,
                                                           const common::Json& params) {
  return cipher_op(Direction::Encrypt, algorithm, key, data, params);
}

common::Result<std::string, OpError> crypto_subtle_decrypt(std::string_view algorithm,
                                                           ByteView key, ByteView data,
                                                           const common::Json& params) {
  return cipher_op(Direction::Decrypt, algorithm, key, data, params);
}

common::Result<common::Json, OpError> crypto_subtle_generate_key(std::string_view algorithm,
                                                                 bool extractable,
                                                                 const common::Json& usages) {
  std::size_t size = 0;
  if (algorithm == "AES-128") {
    size = 16;
  } else if (algorithm == "AES-256") {
    size = 32;
  } else {
    return common::Err(OpError::invalid_input("Unsupported key generation algorithm: " +
                                              std::string(algorithm)));
  }
  if (!usages.is_array()) return common::Err(OpError::invalid_input("Usages must be an array"));
  common::Json usage_list = common::Json::array();
  // A usage that is not a string does not fail the call; an entry is still pushed for it, so the
  // list keeps its length and order.
  for (const auto& u : usages) usage_list.push_back(u.is_string() ? u.get<std::string>() : "");
  // Key bytes are drawn only after the algorithm and usages have been accepted.
  const Bytes key = common::random::bytes(size);
  common::Json key_data = common::Json::array();
  for (auto b : key) key_data.push_back(static_cast<unsigned>(b));
  common::Json out = common::Json::object();
  out["type"] = "secret";
  out["extractable"] = extractable;
  out["algorithm"] = common::Json::object();
  out["algorithm"]["name"] = std::string(algorithm);
  // Length is in bits, unlike `size`: 16 bytes are reported as 128.
  out["algorithm"]["length"] = static_cast<unsigned>(size * 8);
  out["usages"] = std::move(usage_list);
  out["keyData"] = std::move(key_data);
  return out;
}

}  // namespace runtime::ops::web_apis
