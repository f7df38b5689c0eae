#include "common/digest.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/base64.hpp"
#include "common/random.hpp"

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
  h.update(std::string_view(c.input).substr(0, c.input.size() / 2));
  h.update(std::string_view(c.input).substr(c.input.size() / 2));
  EXPECT_EQ(common::hex::encode(h.finish()), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DigestKnownAnswers,
    ::testing::Values(
        KnownAnswer{Algorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        KnownAnswer{Algorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        KnownAnswer{Algorithm::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        KnownAnswer{Algorithm::Sha256, "abc",
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        KnownAnswer{Algorithm::Sha384, "abc",
                    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc"
                    "2358baeca134c825a7"},
        KnownAnswer{Algorithm::Sha512, "abc",
                    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1"
                    "a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"}));

TEST(Hmac, Rfc4231Case2) {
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
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  auto s = common::random::string_from("ab", 50);
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
}

}  // namespace
