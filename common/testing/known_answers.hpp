// Test support: published known answers every area checks against (FIPS 180-4 digests) and the
// shape of a version 4 UUID, kept once. Constant data and pure functions: any thread.
#pragma once

#include <regex>
#include <string>

namespace common::testing {

// A message digest by its Web Crypto algorithm name: FIPS 180-4 examples ("abc") and the digests
// of the empty message.
struct DigestKnownAnswer {
  const char* algorithm;
  const char* input;
  const char* hex;
};

inline constexpr DigestKnownAnswer k_sha_known_answers[] = {
    {"SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA-384", "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"SHA-512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA-512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
     "63b931bd47417a81a538327af927da3e"},
};

// True for the text form of a random (version 4, RFC 4122 variant) UUID in lower case.
inline bool is_uuid_v4(const std::string& s) {
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, shape);
}

}  // namespace common::testing
