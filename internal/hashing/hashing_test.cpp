#include "internal/hashing/hashing.h"

#include <gtest/gtest.h>

namespace halyx::hashing {
namespace {

// Published test vectors (FIPS 180-2 and RFC 4231 case 2).
TEST(Hashing, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hashing, PiecesGiveTheDigestOfTheWhole) {
  std::string whole(100'000, 'a');
  whole += "tail";
  Sha256 h;
  h.update(std::string_view(whole).substr(0, 70'000));
  h.update("");
  h.update(std::string_view(whole).substr(70'000));
  EXPECT_EQ(h.finish(), sha256(whole));
  EXPECT_EQ(bytes(sha256("abc")).size(), 32u);
  EXPECT_EQ(hex(std::array<uint8_t, 3>{0x00, 0x0f, 0xf0}), "000ff0");
}

}  // namespace
}  // namespace halyx::hashing
