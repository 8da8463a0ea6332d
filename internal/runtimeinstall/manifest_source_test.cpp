#include "internal/runtimeinstall/manifest_source.h"

#include <gtest/gtest.h>

#include "internal/runtimeinstall/release_fixture_test.h"

namespace halyx::runtimeinstall {
namespace {

using testutil::fieldOf;

class ManifestSourceTest : public ::testing::Test, public testutil::ReleaseFixture {
 protected:
  SignedReleaseManifestHTTPSourceOptions options(std::string path) {
    SignedReleaseManifestHTTPSourceOptions o;
    o.ManifestURLs = {{"llamacpp", url(path)}};
    o.TrustedKeys = keys();
    o.Client = client;
    return o;
  }
  std::string fetched(SignedReleaseManifestHTTPSourceOptions o, std::string id = "llamacpp") {
    auto m = SignedReleaseManifestHTTPSource(std::move(o)).Manifest(ctx::background(), id);
    return m ? "ok" : m.error().message();
  }
};

TEST_F(ManifestSourceTest, OneGetWithoutRedirectsOrFallback) {
  ReleaseArtifact a = publishArchive("/a.tar.gz", "bytes", "cpu");
  publishSigned("/llamacpp.json", jsonx::encode(ReleaseManifest{1, "llamacpp", "b5000", {a}}), "manifest");
  EXPECT_EQ(fetched(options("/llamacpp.json"), " llamacpp "), "ok");
  EXPECT_EQ(fetched(options("/missing.json")), "signed runtime release manifest source manifest.url: request returned HTTP 404");
  server.set("/moved.json", {301, "", {{"Location", url("/llamacpp.json")}}});
  EXPECT_EQ(fetched(options("/moved.json")), "signed runtime release manifest source manifest.url: request returned HTTP 301");
  auto following = options("/moved.json");
  following.Client = makeClient(httpclient::Redirects::Follow);
  EXPECT_EQ(fetched(following),
            "signed runtime release manifest source manifest.url: redirects are not allowed for release manifests");
  auto small = options("/llamacpp.json");
  small.MaxBytes = 10;
  EXPECT_EQ(fetched(small), "signed runtime release manifest source manifest.sizeBytes: response is larger than expected");
  EXPECT_EQ(fetched(options("/llamacpp.json"), "ollama"),
            "signed runtime release manifest source runtimeId: does not have a configured release manifest");
  auto other_key = options("/llamacpp.json");
  other_key.TrustedKeys = keys("release-2");
  EXPECT_EQ(fetched(other_key), "runtime release manifest signature.keyId: must match a trusted release key");
}

TEST_F(ManifestSourceTest, OptionRules) {
  auto rule = [](SignedReleaseManifestHTTPSourceOptions o) {
    auto st = ValidateSignedReleaseManifestHTTPSourceOptions(o);
    if (st) return std::string("ok");
    if (errs::as<SignedReleaseManifestSourceError>(st.error())) return fieldOf<SignedReleaseManifestSourceError>(st.error());
    return fieldOf<runtimerelease::ReleaseManifestError>(st.error());
  };
  auto o = options("/x.json");
  EXPECT_EQ(rule(o), "ok");
  auto none = o;
  none.ManifestURLs.clear();
  EXPECT_EQ(rule(none), "manifestURLs|must configure at least one release manifest");
  auto keyless = o;
  keyless.TrustedKeys.clear();
  EXPECT_EQ(rule(keyless), "trustedKeys|must configure at least one Ed25519 release key");
  auto spaced = o;
  spaced.ManifestURLs = {{" llamacpp", url("/x.json")}};
  EXPECT_EQ(rule(spaced), "runtimeId|must not include surrounding whitespace");
  auto plain = o;
  plain.ManifestURLs = {{"llamacpp", "http://example.test/x.json"}};
  EXPECT_EQ(rule(plain), "manifest.url|must be an absolute https URL");
  auto huge = o;
  huge.MaxBytes = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(rule(huge), "maxBytes|must leave room for overflow detection");
  auto twice = o;
  twice.TrustedKeys.push_back(twice.TrustedKeys.front());
  EXPECT_EQ(rule(twice), "trustedKeys|must not contain duplicate key ids");
}

}  // namespace
}  // namespace halyx::runtimeinstall
