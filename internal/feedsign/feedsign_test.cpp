#include "internal/feedsign/feedsign.h"

#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "testing/signedfeed/signedfeed.h"

namespace halyx::feedsign {
namespace {

using testing_support::FeedSigner;

const std::string kFeed = R"({"releases": [ {"channel":"stable", "runtimeVersion":"1.2.3"} ], "n": 1.50})";

class VerifyTest : public ::testing::Test {
 protected:
  FeedSigner signer;
  std::string keys = signer.trusted_entry("k1");
};

TEST_F(VerifyTest, ReturnsFeedBytesExactly) {
  auto got = Verify(signer.envelope(kFeed, "k1"), keys);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kFeed);
  // The empty object is verified over its two bytes.
  auto empty = Verify(signer.envelope("{}", "k1"), keys);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}");
}

TEST_F(VerifyTest, OnlyTheFeedBytesAreSigned) {
  std::string env = signer.envelope(kFeed, "k1");
  // Re-indented outside the feed value, with members reordered and an extra one: still good.
  std::string sig_member = env.substr(env.find("\"signature\""));
  sig_member.pop_back();  // closing brace of the envelope
  std::string outside = "{\n  \"extra\": [1, 2],\n  " + sig_member + ",\n  \"feed\" :  " + kFeed +
                        ",\n  \"schemaVersion\": 1\n}\n";
  auto ok = Verify(outside, keys);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, kFeed);
  // Re-indented inside the feed value: the signature no longer holds.
  std::string inside = env;
  inside.replace(inside.find(kFeed), kFeed.size(), R"({"releases":[{"channel":"stable","runtimeVersion":"1.2.3"}],"n":1.50})");
  EXPECT_EQ(Verify(inside, keys).error(), ErrSignatureInvalid);
  // The manifest form signs another member.
  auto manifest = VerifyMember(signer.envelope(kFeed, "k1", "manifest"), "manifest", keys);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, kFeed);
}

TEST_F(VerifyTest, ErrorsInOrder) {
  std::string good_sig = base64::encode(signer.sign(kFeed));
  auto env = [&](std::string schema, std::string feed, std::string alg, std::string kid, std::string value) {
    std::string out = "{" + schema;
    if (!feed.empty()) out += ",\"feed\":" + feed;
    out += R"(,"signature":{"algorithm":")" + alg + R"(","keyId":")" + kid + R"(","value":")" + value + "\"}}";
    return out;
  };
  FeedSigner other;
  struct Case {
    std::string name, body, trusted, want;
  };
  std::string unpadded = good_sig;
  while (unpadded.back() == '=') unpadded.pop_back();
  for (const auto& c : std::vector<Case>{
           {"not json", "{\"feed\":", keys, "feed is unreadable: unexpected end of JSON input"},
           {"trailing", signer.envelope(kFeed, "k1") + " x", keys, ""},
           {"array", "[]", keys, "feed is unreadable: json: cannot unmarshal array into envelope of type object"},
           {"schema text", env("\"schemaVersion\":\"1\"", kFeed, "ed25519", "k1", good_sig), keys, ""},
           {"schema 2", env("\"schemaVersion\":2", kFeed, "ed25519", "k1", good_sig), keys, "feed has an unsupported shape"},
           {"no feed", env("\"schemaVersion\":1", "", "ed25519", "k1", good_sig), keys, "feed has an unsupported shape"},
           {"alg case", env("\"schemaVersion\":1", kFeed, "Ed25519", "k1", good_sig), keys,
            "feed uses an unsupported signature algorithm"},
           {"unpadded", env("\"schemaVersion\":1", kFeed, "ed25519", "k1", unpadded), keys, "feed signature is malformed"},
           {"short sig", env("\"schemaVersion\":1", kFeed, "ed25519", "k1", base64::encode("abc")), keys,
            "feed signature is malformed"},
           {"unknown key", env("\"schemaVersion\":1", kFeed, "ed25519", "k2", good_sig), keys,
            "feed is signed by an untrusted key"},
           {"other key", env("\"schemaVersion\":1", kFeed, "ed25519", "k1", good_sig), other.trusted_entry("k1"),
            "feed signature is invalid"},
       }) {
    auto got = Verify(c.body, c.trusted);
    ASSERT_FALSE(got) << c.name;
    if (c.want.empty())
      EXPECT_TRUE(got.error().message().starts_with("feed is unreadable: ")) << c.name << ": " << got.error().message();
    else
      EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST_F(VerifyTest, TrustedKeyText) {
  std::string k = signer.public_key_base64();
  std::string short_key = base64::encode(std::string(31, 'x'));
  // Entries without "=" and empty entries before the match are skipped.
  EXPECT_TRUE(Verify(signer.envelope(kFeed, "k1"), " junk ,, k1 = " + k + " "));
  // The first matching entry decides, even when a later one is valid.
  EXPECT_EQ(TrustedKey("k1=" + short_key + ",k1=" + k, "k1").error(), ErrTrustedKeyMalformed);
  EXPECT_EQ(TrustedKey("k1=not-base64", "k1").error(), ErrTrustedKeyMalformed);
  EXPECT_EQ(TrustedKey("", "k1").error(), ErrUntrustedKey);
  // An empty key id matches an entry that begins with "=".
  EXPECT_TRUE(Verify(signer.envelope(kFeed, ""), "a=" + short_key + ",=" + k));
}

}  // namespace
}  // namespace halyx::feedsign
