/*
 * Checks the encoders, hashes and random bytes against known values, rejected inputs and expected
 * lengths.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(Crypto, Base64Vectors) {
  struct {
    std::string in, std_enc, url_enc;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  // The last case gives the 6-bit values 62, 63, 63, 62, the two places where the alphabets
  // differ.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.in), c.std_enc);
    EXPECT_EQ(Base64URLEncode(c.in), c.url_enc);
    EXPECT_EQ(Base64StdDecode(c.std_enc), c.in);
    EXPECT_EQ(Base64URLDecode(c.url_enc), c.in);
  }
  // Three characters is not a multiple of four; the next has a bad character, and the third has
  // padding that the URL form does not accept.
  EXPECT_FALSE(Base64StdDecode("Zg="));
  EXPECT_FALSE(Base64StdDecode("Z!=="));
  EXPECT_FALSE(Base64URLDecode("Zg=="));
  EXPECT_FALSE(Base64URLDecode("Zh"));  // non-zero leftover bits
}

TEST(Crypto, HashesAndHMAC) {
  EXPECT_EQ(HexEncode(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Crypto, RandomBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // 32 bytes are ten groups of three, 40 characters, and two bytes over, 3 more.
  EXPECT_EQ(Base64URLEncode(*a).size(), 43u);
}

}  // namespace
}  // namespace orvel::base
