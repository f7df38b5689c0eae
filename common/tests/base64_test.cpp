/*
 * One table of inputs drives two checks: the whole-string decoder, and the incremental decoder fed
 * the same text in pieces, which must agree on bytes and on error text. Separate tests take
 * encoder output back through decode and cover the hex functions.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
  std::string input;
  std::string expected;  // decoded bytes, or the error text when `ok` is false
  bool ok;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, MatchesStrictRules) {
  const auto& c = GetParam();
  auto r = common::base64::decode(c.input);
  // Stops the case on a mismatch, since the branches below read either the bytes or the error of
  // the result.
  ASSERT_EQ(r.ok(), c.ok) << c.input;
  if (c.ok) {
    EXPECT_EQ(std::string(r->begin(), r->end()), c.expected);
  } else {
    EXPECT_EQ(r.error(), c.expected);
  }
}

// Fed in pieces split anywhere, the incremental decoder gives the bytes or the error of decode().
TEST_P(Base64Decode, PiecesDecodeLikeTheWhole) {
  const auto& c = GetParam();
  // Both ends are included, so the first piece is empty at cut 0 and the whole input at the last
  // cut.
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
    // The rest then goes in byte by byte, in threes that don't line up with groups of four, or in
    // one call, as size + 1 is longer than any rest.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
      common::base64::Decoder decoder;
      std::vector<std::uint8_t> out;
      std::string_view rest(c.input);
      bool ok = decoder.feed(rest.substr(0, cut), &out);
      rest.remove_prefix(cut);
      // Feeding stops at the first failure, and finish() is then skipped, so error() still tells
      // of the piece that failed.
      for (std::size_t i = 0; ok && i < rest.size(); i += step) ok = decoder.feed(rest.substr(i, step), &out);
      ok = ok && decoder.finish();
      ASSERT_EQ(ok, c.ok) << c.input << " cut " << cut << " step " << step;
      if (c.ok) {
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
        EXPECT_EQ(decoder.decoded_size(), c.expected.size());
      } else {
        EXPECT_EQ(decoder.error(), c.expected);
      }
    }
  }
}

// Offsets count bytes from 0 and symbols are given as byte values: in "YW Jj" the blank is 32 at
// offset 2. "YR==" fails since one byte uses all 6 bits of Y and the top 2 of R; R is 17, or
// 010001, and its 4 unused bits aren't zero. Q is 16, or 010000, so "YQ==" passes.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(DecodeCase{"YWJj", "abc", true}, DecodeCase{"YQ==", "a", true},
                      DecodeCase{"YWI=", "ab", true}, DecodeCase{"", "", true},
                      DecodeCase{"/w==", "\xff", true},
                      DecodeCase{"YQ", "Invalid padding", false},
                      DecodeCase{"YQ=", "Invalid padding", false},
                      DecodeCase{"YWI", "Invalid padding", false},
                      DecodeCase{"YW Jj", "Invalid symbol 32, offset 2.", false},
                      DecodeCase{"YWJj\n", "Invalid symbol 10, offset 4.", false},
                      DecodeCase{"YR==", "Invalid last symbol 82, offset 1.", false},
                      DecodeCase{"YWJ=YWJj", "Invalid symbol 61, offset 3.", false},
                      DecodeCase{"YWJjZ", "Invalid input length: 5", false},
                      DecodeCase{"YWJj====", "Invalid symbol 61, offset 4.", false},
                      DecodeCase{"\xc3\xa9QQ=", "Invalid symbol 195, offset 0.", false}));

TEST(Base64, EncodeRoundTripsEveryLength) {
  std::string data;
  // At the top of each round data holds n bytes, so lengths 0 to 63 are covered, with every
  // padding case.
  for (int n = 0; n < 64; ++n) {
    auto enc = common::base64::encode(data);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = common::base64::decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), data);
    // The multiplier spreads the values past 127 too: n = 4 gives 159, which checks bytes with the
    // high bit set.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
  EXPECT_EQ(common::base64::encode(std::string_view("abc")), "YWJj");
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(common::hex::encode(std::string_view("\x01\xab\xff", 3)), "01abff");
  auto dec = common::hex::decode("01ABff");
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, (std::vector<std::uint8_t>{1, 0xab, 0xff}));
  // Three digits leave half a byte over, so an odd length is refused.
  EXPECT_FALSE(common::hex::decode("abc").ok());
  EXPECT_FALSE(common::hex::decode("zz").ok());
}

}  // namespace
