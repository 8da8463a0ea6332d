#include "internal/sha256/sha256.h"

#include <gtest/gtest.h>

namespace halyx::sha256 {
namespace {

TEST(SHA256, StreamingEqualsOneShotAndKnownDigests) {
  EXPECT_EQ(sum_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sum_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Hasher h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(hex(h.sum()), sum_hex("abc"));
  // The hasher starts over after a sum.
  h.update("abc");
  EXPECT_EQ(hex(h.sum()), sum_hex("abc"));
}

}  // namespace
}  // namespace halyx::sha256
