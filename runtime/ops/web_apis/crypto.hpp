// Web Crypto primitives and the bodies of the crypto ops, free of V8: digests, AES-GCM/CTR on
// OpenSSL EVP, random values and keys. Stateless and thread-safe; inputs are copies owned by the op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::ops::web_apis {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Most bytes one getRandomValues call fills (the Web Crypto limit).
inline constexpr std::size_t kMaxRandomValuesBytes = 65536;

// Primitives. Key length picks AES-128 or AES-256; the callers check sizes first.
namespace aes {
// Ciphertext followed by the 16-byte tag; 96-bit IV, no additional data.
common::Result<Bytes, std::string> gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Input is ciphertext followed by the tag; fails when the tag does not verify.
common::Result<Bytes, std::string> gcm_decrypt(ByteView key, ByteView iv, ByteView input);
// CTR keystream with the whole 16-byte block as a big-endian counter (wraps after all ones).
common::Result<Bytes, std::string> ctr(ByteView key, ByteView counter, ByteView data);
}  // namespace aes

// Op bodies (messages and error kinds as tenant code sees them).
std::string crypto_random_uuid();
// `array` must be a JSON array; answers as many random numbers 0..255 as it has elements.
common::Result<common::Json, host::OpError> crypto_get_random_values(const common::Json& array);
// Base64 of the SHA-1/256/384/512 digest.
common::Result<std::string, host::OpError> crypto_subtle_digest(std::string_view algorithm,
                                                                ByteView data);
// Base64 of the result; `params` holds "iv" (AES-GCM) or "counter" (AES-CTR) as byte arrays.
common::Result<std::string, host::OpError> crypto_subtle_encrypt(std::string_view algorithm,
                                                                 ByteView key, ByteView data,
                                                                 const common::Json& params);
common::Result<std::string, host::OpError> crypto_subtle_decrypt(std::string_view algorithm,
                                                                 ByteView key, ByteView data,
                                                                 const common::Json& params);
// Key description {type, extractable, algorithm {name, length}, usages, keyData} of a new
// "AES-128" or "AES-256" key.
common::Result<common::Json, host::OpError> crypto_subtle_generate_key(std::string_view algorithm,
                                                                       bool extractable,
                                                                       const common::Json& usages);

}  // namespace runtime::ops::web_apis
