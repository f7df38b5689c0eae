// Web Crypto primitives and op bodies: FIPS 180-4 digests, NIST GCM and CTR vectors, the
// counter wrap, and the order and kinds of the ops' errors.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>

#include "common/base64.hpp"
#include "common/testing/known_answers.hpp"
#include "runtime/ops/web_apis/crypto.hpp"

namespace {

namespace wa = runtime::ops::web_apis;
using runtime::host::OpErrorKind;

// For well-formed hex literals only: the decode result is unwrapped without a check here.
wa::Bytes unhex(std::string_view h) { return common::hex::decode(h).value(); }
std::string hex(const wa::Bytes& b) { return common::hex::encode(b); }
wa::Bytes ascii(std::string_view s) { return wa::Bytes(s.begin(), s.end()); }
// The digest, encrypt and decrypt ops return base64 text while the vectors are written in hex, so
// op results pass through here before a comparison. The wa::aes functions return raw bytes and
// need only hex().
std::string b64_to_hex(const std::string& b64) { return hex(common::base64::decode(b64).value()); }

// Builds the array form in which the ops take 'iv' and 'counter': the bytes ca fe become [202,
// 254]. Starting from array() makes empty input an empty array rather than a JSON null.
common::Json byte_json(const wa::Bytes& b) {
  common::Json a = common::Json::array();
  for (auto x : b) a.push_back(static_cast<unsigned>(x));
  return a;
}

TEST(CryptoDigest, Fips180KnownAnswers) {
  for (const auto& c : common::testing::k_sha_known_answers) {
    auto r = wa::crypto_subtle_digest(c.algorithm, ascii(c.input));
    ASSERT_TRUE(r.ok()) << c.algorithm;
    EXPECT_EQ(b64_to_hex(*r), c.hex) << c.algorithm << " of '" << c.input << "'";
  }
}

TEST(CryptoDigest, NamesAreExact) {
  // Names are matched as written: neither a lower-case spelling nor one without the hyphen is
  // mapped to SHA-256. The error repeats the caller's own spelling.
  for (const char* alg : {"sha-256", "SHA256", "", "MD5"}) {
    auto r = wa::crypto_subtle_digest(alg, ascii("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OpErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, std::string("Unsupported algorithm: ") + alg);
  }
}

// 64 bytes, which is four whole AES blocks. The 128-bit and 256-bit vectors and the tampering test
// share it.
const char* kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";

TEST(CryptoAesGcm, NistVectors) {
  struct Case {
    const char *key, *iv, *plain, *cipher, *tag;
  };
  // The key's length selects the cipher: 32 hex digits run AES-128, 64 run AES-256. The IVs are
  // all 12 bytes.
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kGcmPlain,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84"
       "aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       kGcmPlain,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
       "8838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto enc = wa::aes::gcm_encrypt(unhex(c.key), unhex(c.iv), unhex(c.plain));
    ASSERT_TRUE(enc.ok());
    // The tag is not returned separately: the output is the ciphertext followed by its 16-byte
    // tag, so the 64-byte plaintext gives 80 bytes and an empty one gives the tag alone.
    EXPECT_EQ(hex(*enc), std::string(c.cipher) + c.tag);
    // Decryption takes that same joined form, so the encryption result goes back in unchanged.
    auto dec = wa::aes::gcm_decrypt(unhex(c.key), unhex(c.iv), *enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(hex(*dec), c.plain);
  }
}

TEST(CryptoAesGcm, TamperedInputFailsAsPlainError) {
  const wa::Bytes key = unhex("feffe9928665731c6d6a8f9467308308");
  const common::Json params = {{"iv", byte_json(unhex("cafebabefacedbaddecaf888"))}};
  auto enc = wa::crypto_subtle_encrypt("AES-GCM", key, unhex(kGcmPlain), params);
  ASSERT_TRUE(enc.ok());
  const wa::Bytes sealed = common::base64::decode(*enc).value();
  // 64 bytes of ciphertext and 16 of tag make 80, so the indexes tried are 0 and 79. Damage to
  // either part has to give the same error.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {  // first ciphertext byte, last tag byte
    wa::Bytes bad = sealed;
    // One flipped bit is enough to fail authentication. The flip is made in a copy because the
    // intact bytes are decrypted at the end of the test.
    bad[i] ^= 1;
    auto dec = wa::crypto_subtle_decrypt("AES-GCM", key, bad, params);
    ASSERT_FALSE(dec.ok());
    // A failed authentication is of kind Other, unlike a bad name or parameter, which is
    // InvalidInput.
    EXPECT_EQ(dec.error().kind, OpErrorKind::Other);
    EXPECT_EQ(dec.error().message, "AES-GCM decryption failed: cipher operation failed");
  }
  // One byte less than a tag, so there is nothing that could be authenticated. Only the error's
  // kind is fixed here, not its text.
  auto short_input = wa::crypto_subtle_decrypt("AES-GCM", key, wa::Bytes(15, 0), params);
  ASSERT_FALSE(short_input.ok());
  EXPECT_EQ(short_input.error().kind, OpErrorKind::Other);
  // The untouched bytes still open under the same key and params, which ties the failures above to
  // the altered data.
  auto dec = wa::crypto_subtle_decrypt("AES-GCM", key, sealed, params);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(b64_to_hex(*dec), kGcmPlain);
}

TEST(CryptoAesCtr, Sp80038aVectors) {
  // The low bytes make the counter carry within the message: its four blocks use counters ending
  // in feff, ff00, ff01 and ff02. An increment confined to the last byte would go wrong from the
  // second block on.
  const char* counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const char* plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    const char *key, *cipher;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03e"
       "ab1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d8498"
       "8ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    const common::Json params = {{"counter", byte_json(unhex(counter))}};
    auto enc = wa::crypto_subtle_encrypt("AES-CTR", unhex(c.key), unhex(plain), params);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(b64_to_hex(*enc), c.cipher);
    // CTR has no tag and no padding, so the published ciphertext is the complete input for
    // decryption.
    auto dec = wa::crypto_subtle_decrypt("AES-CTR", unhex(c.key), unhex(c.cipher), params);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(b64_to_hex(*dec), plain);
    // A partial last block uses the leading bytes of its keystream block.
    auto part = wa::aes::ctr(unhex(c.key), unhex(counter), unhex(std::string_view(plain).substr(0, 42)));
    ASSERT_TRUE(part.ok());
    // 42 hex digits are 21 bytes: one full block of 16 and 5 bytes of the second. The output keeps
    // that length and matches the start of the full ciphertext.
    EXPECT_EQ(hex(*part), std::string_view(c.cipher).substr(0, 42));
  }
}

// AES block of `in` under `key`, straight from the block cipher.
wa::Bytes aes_block(const wa::Bytes& key, const wa::Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Callers pass exactly one 16-byte block and a 16-byte key. The buffer has room for a second
  // block because OpenSSL lets an update write up to a block less one byte beyond its input
  // length; the result is then cut to 16.
  wa::Bytes out(32);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding off, the single full block comes out of the update call, so no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

TEST(CryptoAesCtr, AllOnesCounterWrapsToZero) {
  const wa::Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const wa::Bytes ones(16, 0xff), zeros(16, 0x00);
  // Encrypting zeros yields the bare keystream, as XOR with zero changes nothing. 32 bytes ask for
  // two blocks: the first from the all-ones counter, the second from that counter plus one, which
  // must wrap through all 128 bits to zero.
  auto stream = wa::aes::ctr(key, ones, wa::Bytes(32, 0));
  ASSERT_TRUE(stream.ok());
  wa::Bytes expected = aes_block(key, ones);
  const wa::Bytes second = aes_block(key, zeros);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(hex(*stream), hex(expected));
}

TEST(CryptoCipherOps, ChecksComeInOrder) {
  const wa::Bytes k16(16, 1), k24(24, 1);
  const common::Json iv12 = {{"iv", byte_json(wa::Bytes(12, 0))}};
  const common::Json iv16 = {{"iv", byte_json(wa::Bytes(16, 0))}};
  const common::Json ctr16 = {{"counter", byte_json(wa::Bytes(16, 0))}};
  struct Case {
    const char* alg;
    wa::Bytes key;
    common::Json params;
    const char* message;
  };
  // Several rows are wrong in more than one way, and the message shows which check runs first. [1,
  // -1] has a bad element and a bad length, and the element is reported; a 24-byte key with a
  // 16-byte IV reports the IV. An 'iv' that is not an array counts as absent. 4294967296 is 2^32,
  // whose low 32 bits are zero, so narrowing it before the range check would let it pass as 0.
  const Case cases[] = {
      {"AES-CBC", k16, iv12, "Unsupported encryption algorithm: AES-CBC"},
      {"aes-gcm", k16, iv12, "Unsupported encryption algorithm: aes-gcm"},
      {"AES-GCM", k16, common::Json::object(), "AES-GCM requires 'iv' parameter"},
      {"AES-GCM", k16, {{"iv", "abc"}}, "AES-GCM requires 'iv' parameter"},
      {"AES-GCM", k16, {{"iv", {1, -1}}}, "Invalid IV byte"},
      {"AES-GCM", k16, {{"iv", {1, 1.5}}}, "Invalid IV byte"},
      {"AES-GCM", k16, {{"iv", {1, 4294967296ull}}}, "Invalid IV byte"},
      {"AES-GCM", k16, {{"iv", {"1"}}}, "Invalid IV byte"},
      {"AES-GCM", k24, iv16, "AES-GCM IV must be 12 bytes"},
      {"AES-GCM", k24, iv12, "Invalid AES key size. Must be 16 or 32 bytes"},
      {"AES-CTR", k16, iv12, "AES-CTR requires 'counter' parameter"},
      {"AES-CTR", k16, {{"counter", {true}}}, "Invalid counter byte"},
      {"AES-CTR", k16, {{"counter", byte_json(wa::Bytes(12, 0))}}, "AES-CTR counter must be 16 bytes"},
      {"AES-CTR", k24, ctr16, "Invalid AES key size. Must be 16 or 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = wa::crypto_subtle_encrypt(c.alg, c.key, wa::Bytes(4, 0), c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OpErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Decryption names itself in its own message, so the two directions can be told apart.
  auto d = wa::crypto_subtle_decrypt("AES-CBC", k16, wa::Bytes(4, 0), iv12);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "Unsupported decryption algorithm: AES-CBC");
}

TEST(CryptoCipherOps, IvElementsKeepTheirLowByte) {
  const wa::Bytes key(16, 7);
  // Elements above 255 are accepted here and reduced modulo 256: 256 becomes 0 and 267 becomes 11,
  // the same IV as the narrow array. GCM is deterministic for a given key, IV and plaintext, so
  // equal outputs show equal IVs.
  const common::Json wide = {{"iv", {256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267}}};
  const common::Json narrow = {{"iv", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}};
  auto a = wa::crypto_subtle_encrypt("AES-GCM", key, ascii("data"), wide);
  auto b = wa::crypto_subtle_encrypt("AES-GCM", key, ascii("data"), narrow);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(CryptoRandom, UuidShape) {
  const std::string a = wa::crypto_random_uuid(), b = wa::crypto_random_uuid();
  EXPECT_TRUE(common::testing::is_uuid_v4(a)) << a;
  EXPECT_NE(a, b);
}

TEST(CryptoRandom, RandomValuesByElementCountWithinTheLimit) {
  // The elements' values do not matter, only how many there are: eight zeros ask for eight random
  // bytes.
  auto r = wa::crypto_get_random_values(common::Json::array({0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 8u);
  for (const auto& v : *r) EXPECT_LE(v.get<unsigned>(), 255u);

  // The limit itself is still allowed; one element more is refused below.
  auto full = wa::crypto_get_random_values(common::Json(std::vector<int>(wa::kMaxRandomValuesBytes)));
  ASSERT_TRUE(full.ok());
  std::set<unsigned> seen;
  for (const auto& v : *full) seen.insert(v.get<unsigned>());
  // Each of the 256 values is expected about 256 times, so 200 leaves a wide margin against chance
  // failures while still catching constant or narrow output.
  EXPECT_GT(seen.size(), 200u);  // 65536 random bytes cover nearly every value

  auto over = wa::crypto_get_random_values(common::Json(std::vector<int>(wa::kMaxRandomValuesBytes + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, OpErrorKind::InvalidInput);

  for (const common::Json& bad : {common::Json("abc"), common::Json(3), common::Json::object()}) {
    auto e = wa::crypto_get_random_values(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "Invalid array input");
  }
}

TEST(CryptoGenerateKey, DescriptionAndErrors) {
  auto k = wa::crypto_subtle_generate_key("AES-256", true, {"encrypt", 5, "decrypt"});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)["type"], "secret");
  EXPECT_EQ((*k)["extractable"], true);
  EXPECT_EQ((*k)["algorithm"], (common::Json{{"name", "AES-256"}, {"length", 256}}));
  // A usage that is not a string becomes an empty string and keeps its place, instead of being
  // dropped or refused.
  EXPECT_EQ((*k)["usages"], (common::Json{"encrypt", "", "decrypt"}));
  EXPECT_EQ((*k)["keyData"].size(), 32u);
  std::vector<std::string> keys;
  for (const auto& [name, v] : k->items()) keys.push_back(name);
  // The member order is part of the result. It is not alphabetical, so a JSON type that sorts its
  // keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "extractable", "algorithm", "usages", "keyData"}));

  auto k128 = wa::crypto_subtle_generate_key("AES-128", false, common::Json::array());
  ASSERT_TRUE(k128.ok());
  EXPECT_EQ((*k128)["keyData"].size(), 16u);
  // Identical arguments must still give fresh key bytes on each call.
  EXPECT_NE((*k128)["keyData"], (*wa::crypto_subtle_generate_key("AES-128", false, common::Json::array()))["keyData"]);

  // Both the algorithm and the usages are wrong here, and the algorithm is reported, so it is
  // checked first. The next call keeps the same usages with a supported name to reach the second
  // check.
  auto bad_alg = wa::crypto_subtle_generate_key("AES-192", true, "encrypt");
  ASSERT_FALSE(bad_alg.ok());
  EXPECT_EQ(bad_alg.error().message, "Unsupported key generation algorithm: AES-192");
  auto bad_usages = wa::crypto_subtle_generate_key("AES-128", true, "encrypt");
  ASSERT_FALSE(bad_usages.ok());
  EXPECT_EQ(bad_usages.error().message, "Usages must be an array");
  EXPECT_EQ(bad_usages.error().kind, OpErrorKind::InvalidInput);
}

}  // namespace
