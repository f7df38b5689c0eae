/*
 * Digests and HMAC are compared with published answers, each digest both in one call and through a
 * Hasher fed in two updates. The digest table is built at run time, from MD5 rows written here and
 * SHA rows taken from a shared list. Random values have no fixed answer, so only their form and
 * their distinctness are checked.
 */
#include "common/digest.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/random.hpp"
#include "common/testing/known_answers.hpp"

namespace {

using common::digest::Algorithm;

struct KnownAnswer {
  Algorithm alg;
  std::string input;
  std::string hex;
};

class DigestKnownAnswers : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(DigestKnownAnswers, Match) {
  const auto& c = GetParam();
  EXPECT_EQ(common::digest::hash_hex(c.alg, c.input), c.hex);
  common::digest::Hasher h(c.alg);
  // The split falls at size / 2, so "abc" goes in as "a" and "bc", and the empty input as two
  // empty updates.
  h.update(std::string_view(c.input).substr(0, c.input.size() / 2));
  h.update(std::string_view(c.input).substr(c.input.size() / 2));
  EXPECT_EQ(common::hex::encode(h.finish()), c.hex);
}

// RFC 1321 for MD5; the shared FIPS 180-4 answers for the SHA family.
std::vector<KnownAnswer> known_answers() {
  std::vector<KnownAnswer> out = {
      {Algorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Algorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
  };
  // Maps the algorithm names used in the shared list to enum values.
  const std::pair<std::string_view, Algorithm> names[] = {{"SHA-1", Algorithm::Sha1},
                                                          {"SHA-256", Algorithm::Sha256},
                                                          {"SHA-384", Algorithm::Sha384},
                                                          {"SHA-512", Algorithm::Sha512}};
  // Rows join on the name; a shared row whose algorithm isn't among the four names adds no case.
  for (const auto& c : common::testing::k_sha_known_answers)
    for (const auto& [name, alg] : names)
      if (name == c.algorithm) out.push_back({alg, c.input, c.hex});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, DigestKnownAnswers, ::testing::ValuesIn(known_answers()));

TEST(Hmac, Rfc4231Case2) {
  // The key is shorter than the 64-byte block of SHA-256, so this covers the padded key and not
  // the hashed one.
  std::string key = "Jefe", data = "what do ya want for nothing?";
  auto mac = common::digest::hmac(
      Algorithm::Sha256, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(common::hex::encode(mac),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Random, UuidV4HasVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = common::random::uuid_v4();
    EXPECT_TRUE(common::testing::is_uuid_v4(u)) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so a size of 100 means that no two UUIDs were equal.
  EXPECT_EQ(seen.size(), 100u);
  auto s = common::random::string_from("ab", 50);
  // npos means that no character outside the alphabet was found; the length of the string isn't
  // checked here.
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
}

}  // namespace
