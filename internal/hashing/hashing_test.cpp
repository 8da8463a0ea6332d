#include "internal/hashing/hashing.h"
#include "internal/hashing/sha1.h"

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

// FIPS 180-2 SHA-1 vectors, the second given in two pieces.
TEST(Hashing, Sha1KnownVectors) {
  Sha1 one;
  one.update("abc");
  EXPECT_EQ(one.finish_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1 two;
  two.update("abcdbcdecdefdefgefghfghighij");
  two.update("hijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(two.finish_hex(), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// RFC 8032 section 7.1, test 2.
TEST(Hashing, Ed25519Verify) {
  auto raw = [](std::string_view hex_text) {
    std::string out;
    for (size_t i = 0; i < hex_text.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(hex_text.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  std::string public_key = raw("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Ed25519PublicKey key{};
  std::copy(public_key.begin(), public_key.end(), key.begin());
  std::string message = raw("72");
  std::string signature = raw(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519_verify(key, message, signature));
  EXPECT_FALSE(ed25519_verify(key, "s", signature));
  signature[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, message, signature));
  EXPECT_FALSE(ed25519_verify(key, message, signature.substr(0, 63)));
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
