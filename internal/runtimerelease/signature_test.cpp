#include "internal/runtimerelease/signature.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/runtimerelease/manifest.h"
#include "internal/runtimerelease/testkeys_test.h"

namespace halyx::runtimerelease {
namespace {

using testkeys::fieldOf;

const std::string kManifest =
    R"({"schemaVersion":1,"runtimeId":"llamacpp","runtimeVersion":"b5000","artifacts":[{"os":"linux","arch":"amd64",)"
    R"("backend":"cpu","url":"https://example.test/a.tar.gz","sha256":")" +
    std::string(64, 'a') + R"(","archiveFormat":"tar.gz","executablePath":"bin/llama-server"}]})";

class SignatureTest : public ::testing::Test {
 protected:
  testing_support::FeedSigner signer;
  ReleaseManifestTrustedKeys keys{testkeys::trusted(signer, "release-1")};
};

TEST_F(SignatureTest, SignedManifestVerifiesTheExactPayloadBytes) {
  auto m = ParseSignedReleaseManifest(signer.envelope(kManifest, "release-1", "manifest") + "\n", keys);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->RuntimeVersion, "b5000");

  // The same JSON meaning in other bytes does not verify.
  std::string envelope = signer.envelope(kManifest, "release-1", "manifest");
  std::string reindented = envelope;
  reindented.replace(reindented.find(kManifest), kManifest.size(),
                     std::string(kManifest).replace(1, 0, "\n  "));
  auto bad = ParseSignedReleaseManifest(reindented, keys);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "runtime release manifest signature.value: does not verify the release manifest");

  // White space around the payload is not signed and may change.
  std::string spaced = envelope;
  spaced.replace(spaced.find(kManifest), kManifest.size(), "  " + kManifest + "\n");
  EXPECT_TRUE(ParseSignedReleaseManifest(spaced, keys).has_value());
}

TEST_F(SignatureTest, EnvelopeReadingRules) {
  std::string manifest_env = signer.envelope(kManifest, "release-1", "manifest");
  std::string feed_env = signer.envelope("{}", "release-1", "feed");
  auto with_extra = [](std::string env) { return env.insert(1, R"("notes":"x",)"); };

  auto m = parseSignedReleaseManifestEnvelope(with_extra(manifest_env));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "parse signed runtime release manifest: json: unknown field \"notes\"");
  EXPECT_TRUE(parseSignedRuntimeReleaseFeedEnvelope(with_extra(feed_env)).has_value());

  // Unknown keys inside the signature are refused in manifests too.
  std::string nested = manifest_env;
  nested.insert(nested.find("\"algorithm\""), R"("extra":1,)");
  EXPECT_EQ(parseSignedReleaseManifestEnvelope(nested).error().message(),
            "parse signed runtime release manifest: json: unknown field \"extra\"");

  EXPECT_EQ(parseSignedReleaseManifestEnvelope(manifest_env + " {}").error().message(),
            "parse signed runtime release manifest: trailing JSON data");
  EXPECT_EQ(parseSignedRuntimeReleaseFeedEnvelope(feed_env + "x").error().message(),
            "parse signed runtime release feed: trailing JSON data");
  EXPECT_TRUE(parseSignedRuntimeReleaseFeedEnvelope(feed_env + "\n\t ").has_value());

  // A second payload key is refused rather than guessed at.
  std::string twice = feed_env;
  twice.insert(1, R"("feed":{"other":true},)");
  EXPECT_EQ(parseSignedRuntimeReleaseFeedEnvelope(twice).error().message(),
            "parse signed runtime release feed: json: duplicate field \"feed\"");

  auto absent = parseSignedRuntimeReleaseFeedEnvelope(R"({"schemaVersion":1})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->Feed, "");
  auto null_feed = parseSignedRuntimeReleaseFeedEnvelope(R"({"schemaVersion":1,"feed": null })");
  ASSERT_TRUE(null_feed.has_value());
  EXPECT_EQ(null_feed->Feed, "null");
}

TEST_F(SignatureTest, ManifestHeaderChecksComeBeforeTheSignature) {
  auto header = [&](std::string env) { return fieldOf<ReleaseManifestError>(ParseSignedReleaseManifest(env, keys).error()); };
  std::string env = signer.envelope(kManifest, "release-1", "manifest");
  std::string v2 = env;
  v2.replace(v2.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  EXPECT_EQ(header(v2), "schemaVersion|signed envelope must be version 1");
  EXPECT_EQ(header(R"({"schemaVersion":1,"manifest":null,"signature":{}})"), "manifest|must be set");
  EXPECT_EQ(header(R"({"schemaVersion":1,"signature":{}})"), "manifest|must be set");
  // The payload must also pass the manifest rules after verification.
  std::string unknown_runtime = kManifest;
  unknown_runtime.replace(unknown_runtime.find("llamacpp"), 8, "nope");
  EXPECT_EQ(header(signer.envelope(unknown_runtime, "release-1", "manifest")),
            "runtimeId|must reference a cataloged runtime");
}

TEST_F(SignatureTest, VerificationFailuresInOrder) {
  std::string payload = "{\"a\":1}";
  std::string good = base64::encode(signer.sign(payload), base64::Form::Std);
  std::string id128(128, 'k');
  testing_support::FeedSigner other;
  struct Case {
    std::string payload;
    ReleaseManifestSignature sig;
    ReleaseManifestTrustedKeys keys;
    std::string want;
  };
  ReleaseManifestTrustedKey short_key{"release-1", "ed25519", std::string(31, 'x')};
  ReleaseManifestTrustedKey rsa_key{"release-1", "rsa", keys[0].PublicKey};
  std::vector<Case> cases = {
      {" \n", {"ed25519", "release-1", good}, keys, "manifest|must be set"},
      {payload, {"Ed25519", "release-1", good}, keys, "signature.algorithm|must be ed25519"},
      {payload, {"ed25519", std::string(129, 'k'), good}, keys,
       "signature.keyId|must be 1-128 characters using letters, numbers, dot, underscore, or dash"},
      {payload, {"ed25519", "a/b", good}, keys,
       "signature.keyId|must be 1-128 characters using letters, numbers, dot, underscore, or dash"},
      {payload, {"ed25519", "release-1", base64::encode(std::string(63, 'x'))}, keys,
       "signature.value|must be a base64-encoded Ed25519 signature"},
      {payload, {"ed25519", "release-1", base64::encode(std::string(65, 'x'))}, keys,
       "signature.value|must be a base64-encoded Ed25519 signature"},
      {payload, {"ed25519", "release-1", "not base64!"}, keys, "signature.value|must be a base64-encoded Ed25519 signature"},
      {payload, {"ed25519", "unknown", good}, keys, "signature.keyId|must match a trusted release key"},
      {payload, {"ed25519", "release-1", good}, {rsa_key}, "trustedKeys|matching key must use ed25519"},
      {payload, {"ed25519", "release-1", good}, {short_key}, "trustedKeys|matching key must contain an Ed25519 public key"},
      // Only the first key with the id is tried.
      {payload, {"ed25519", "release-1", good}, {testkeys::trusted(other, "release-1"), keys[0]},
       "signature.value|does not verify the release manifest"},
      {payload, {"ed25519", id128, good}, {{id128, "ed25519", keys[0].PublicKey}}, "ok"},
      {payload, {"ed25519", "release-1", good}, keys, "ok"},
  };
  for (const auto& c : cases) {
    auto st = VerifyReleaseManifestSignature(c.payload, c.sig, c.keys);
    EXPECT_EQ(st ? "ok" : fieldOf<ReleaseManifestError>(st.error()), c.want) << c.sig.KeyID << " " << c.sig.Value;
  }
}

TEST_F(SignatureTest, TrustedKeyListRules) {
  auto rule = [](ReleaseManifestTrustedKeys list) {
    auto st = validateSignedReleaseManifestTrustedKeys(list);
    return st ? std::string("ok") : fieldOf<SignedReleaseManifestSourceError>(st.error());
  };
  std::string key(32, 'k');
  EXPECT_EQ(rule({}), "ok");
  EXPECT_EQ(rule({{"a b", "ed25519", key}}),
            "trustedKeys|key id must be 1-128 characters using letters, numbers, dot, underscore, or dash");
  EXPECT_EQ(rule({{"a", "ed25519", key}, {"a", "ed25519", key}}), "trustedKeys|must not contain duplicate key ids");
  EXPECT_EQ(rule({{"a", "ED25519", key}}), "trustedKeys|must use ed25519");
  EXPECT_EQ(rule({{"a", "ed25519", std::string(31, 'k')}}), "trustedKeys|must contain Ed25519 public keys");
  EXPECT_EQ(ReleaseManifestError({"signature.keyId", "must match a trusted release key"}).Error(),
            "runtime release manifest signature.keyId: must match a trusted release key");
}

}  // namespace
}  // namespace halyx::runtimerelease
