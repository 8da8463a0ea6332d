#include "internal/runtimeinstall/release_feed.h"

#include <gtest/gtest.h>

#include "internal/runtimeinstall/release_fixture_test.h"

namespace halyx::runtimeinstall {
namespace {

using testutil::fieldOf;
using runtimerelease::ReleaseManifestError;

ReleaseArtifact artifact(std::string backend, std::string os = "linux") {
  ReleaseArtifact a;
  a.OS = std::move(os);
  a.Arch = "amd64";
  a.Backend = std::move(backend);
  a.URL = "https://releases.example.test/llama-" + a.Backend + ".tar.gz";
  a.SHA256 = std::string(64, 'a');
  a.ArchiveFormat = "tar.gz";
  a.ExecutablePath = "bin/llama-server";
  return a;
}

RuntimeRelease release(std::string version, std::vector<ReleaseArtifact> artifacts, std::string channel = "stable") {
  RuntimeRelease r;
  r.RuntimeID = "llamacpp";
  r.Channel = std::move(channel);
  r.RuntimeVersion = std::move(version);
  r.Artifacts = std::move(artifacts);
  return r;
}

// An in-memory feed source.
class StaticFeed : public RuntimeReleaseFeedSource {
 public:
  explicit StaticFeed(errs::Result<RuntimeReleaseFeed> feed) : feed_(std::move(feed)) {}
  errs::Result<RuntimeReleaseFeed> Feed(const ctx::Context&) override {
    ++calls;
    return feed_;
  }
  int calls = 0;

 private:
  errs::Result<RuntimeReleaseFeed> feed_;
};

TEST(ReleaseFeed, ReadingSkipsWhatThisBuildCannotUse) {
  std::string doc = R"({"schemaVersion":2,"publisher":"x","releases":[
    {"runtimeId":"nope","channel":"stable","runtimeVersion":"1","artifacts":[]},
    {"runtimeId":"llamacpp","channel":"stable","runtimeVersion":"b1","note":1,"artifacts":[)" +
                    jsonx::encode(artifact("opencl")) + R"(]},
    {"runtimeId":"llamacpp","channel":"stable","runtimeVersion":"b2","minHalyxRuntimeVersion":"1.2.x","artifacts":[)" +
                    jsonx::encode(artifact("cpu")) + R"(]},
    {"runtimeId":"llamacpp","channel":"stable","runtimeVersion":"b3","artifacts":[)" +
                    jsonx::encode(artifact("")) + "," + jsonx::encode(artifact("cuda")).insert(1, R"("extra":true,)") +
                    R"(]}]})";
  auto feed = ParseRuntimeReleaseFeed(doc);
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_EQ(feed->Releases.size(), 1u);
  EXPECT_EQ(feed->Releases[0].RuntimeVersion, "b3");
  EXPECT_EQ(feed->Releases[0].Artifacts, std::vector<ReleaseArtifact>{artifact("cuda")});

  std::string only_unusable = R"({"schemaVersion":2,"releases":[{"runtimeId":"llamacpp","channel":"stable",)"
                              R"("runtimeVersion":"b1","artifacts":[)" + jsonx::encode(artifact("opencl")) + "]}]}";
  EXPECT_EQ(fieldOf<RuntimeReleaseFeedError>(ParseRuntimeReleaseFeed(only_unusable).error()),
            "releases|must include at least one runtime release");
  std::string v4 = R"({"schemaVersion":4,"releases":[{"runtimeId":"llamacpp","channel":"stable",)"
                   R"("runtimeVersion":"b1","artifacts":[)" + jsonx::encode(artifact("cpu")) + "]}]}";
  EXPECT_EQ(fieldOf<RuntimeReleaseFeedError>(ParseRuntimeReleaseFeed(v4).error()), "schemaVersion|must be 2 or 3");
  EXPECT_EQ(ParseRuntimeReleaseFeed(v4 + " 1").error().message(), "parse runtime release feed: trailing JSON data");
}

TEST(ReleaseFeed, WholeFeedRules) {
  auto rule = [](RuntimeReleaseFeed f) {
    auto st = ValidateRuntimeReleaseFeed(f);
    if (st) return std::string("ok");
    if (errs::as<RuntimeReleaseFeedError>(st.error())) return fieldOf<RuntimeReleaseFeedError>(st.error());
    return fieldOf<ReleaseManifestError>(st.error());
  };
  RuntimeRelease a = release("b1", {artifact("cuda")});
  RuntimeRelease b = release("b2", {artifact("cuda"), artifact("cpu")});
  EXPECT_EQ(rule({2, "", {a, b}}), "releases[1].artifacts[0]|duplicates a promoted runtime/channel/platform release");
  EXPECT_EQ(rule({3, "", {a, b}}), "ok");
  EXPECT_EQ(rule({3, "", {a, a}}), "releases[1]|duplicates a runtime/channel/version/platform release");
  EXPECT_EQ(rule({2, "", {release("b1", {artifact("")})}}), "releases[0].artifacts[0].backend|must be set for schemaVersion 2");
  RuntimeRelease min = a;
  min.MinHalyxRuntimeVersion = "1.2.x";
  EXPECT_EQ(rule({2, "", {min}}), "releases[0].minHalyxRuntimeVersion|must be a dotted numeric version");
  EXPECT_EQ(rule({2, "", {release("b1", {artifact("cuda")}, " ")}}), "releases[0].channel|must be set");
  RuntimeRelease http = release("b1", {artifact("cuda")});
  http.Artifacts[0].URL = "http://x.test/a";
  EXPECT_EQ(rule({2, "", {http}}), "artifacts[0].url|must be an absolute https URL");
}

TEST(ReleaseFeed, ServiceVersionCompatibility) {
  struct Case {
    std::string minimum, service;
    bool want;
  };
  std::vector<Case> cases = {
      {"", "0.0.1", true},           {"9.9", "dev", true},           {"9.9", " DEV ", true},
      {"0.10", "0.10.4", true},      {"v0.10.4", "0.10.4", true},    {"0.10.4.0", "0.10.4", true},
      {"0.10.5", "0.10.4", false},   {"1.2", "1.2.0", true},         {"0.1", "1.0.0-rc1", false},
      {"", "1.0.0-rc1", true},       {"0.10.4", "0.10.4+abc1234", true}, {"0.10.5", "0.10.4+abc1234", false},
      {"1.2.3+build", "2.0", false}, {"1..2", "2.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeReleaseCompatibleWithHalyx(c.minimum, c.service), c.want) << c.minimum << " vs " << c.service;
  }
  EXPECT_EQ(*parseDottedHalyxVersion(" V1.2.3 "), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(parseDottedHalyxVersion("1.2.3-beta"));
}

TEST(ReleaseFeed, SelectionTakesTheFirstMatchInFeedOrder) {
  RuntimePlatform linux{"linux", "amd64", "cuda", "", {"cuda"}};
  RuntimeRelease a = release("b1", {artifact("cuda", "darwin")});
  RuntimeRelease b = release("b2", {artifact("cuda")});
  RuntimeRelease spaced = release("b3", {artifact("cpu")}, " stable");
  RuntimeRelease newer = release("b4", {artifact("vulkan")});
  newer.MinHalyxRuntimeVersion = "99";
  RuntimeReleaseFeed feed{3, "", {a, spaced, newer, b}};
  auto pick = [&](std::string channel, std::string version, RuntimePlatform p) {
    auto s = SelectRuntimeReleaseVersionForPlatform(feed, " llamacpp ", channel, version, p, "1.0.0");
    if (!s) return s.error().message();
    return *s ? (*s)->Release.RuntimeVersion + "/" + (*s)->Artifact.Backend : std::string("none");
  };
  EXPECT_EQ(pick("", "", linux), "b2/cuda");
  EXPECT_EQ(pick("", "", {"linux", "amd64", "", "", {"vulkan", "cpu"}}), "none");
  EXPECT_EQ(pick(" stable", "b3", {"linux", "amd64", "cpu", "", {}}), "none");
  EXPECT_EQ(pick("", " b2 ", linux), "b2/cuda");
  EXPECT_EQ(pick("beta", "", linux), "none");
}

TEST(ReleaseFeed, ResolverReadsTheFeedAndTheHistory) {
  RuntimeReleaseFeed current{2, "", {release("b5000", {artifact("cuda"), artifact("cpu"), artifact("vulkan")})}};
  RuntimeReleaseFeed history{3, "", {release("b4000", {artifact("cpu")}), release("b3000", {artifact("cpu")})}};
  auto feed = std::make_shared<StaticFeed>(current);
  auto hist = std::make_shared<StaticFeed>(history);
  RuntimeReleaseFeedResolver resolver({feed, hist, "", {}, "dev"});
  Descriptor llama = *Find("llamacpp");

  auto r = resolver.ResolveWithBackends(ctx::background(), llama, {"linux", "amd64", "vulkan", "cpu", {"vulkan", "cpu"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Artifact.Backend, "vulkan");
  EXPECT_EQ(r->Artifact.RuntimeVersion, "b5000");
  EXPECT_EQ(r->Backends, (std::vector<std::string>{"cuda", "cpu", "vulkan"}));
  // An empty platform is the resolver's, completed to the host's system:
  // without preferences the one linux/amd64 artifact of b4000 is taken.
  auto completed = resolver.ResolveVersion(ctx::background(), llama, {"", "", "cpu", "", {}}, "b4000");
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  EXPECT_EQ(completed->Backend, "cpu");

  auto missing = resolver.Resolve(ctx::background(), llama, {"linux", "amd64", "metal", "", {"metal"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errs::is(missing.error(), ErrRuntimeReleaseNotPublished));
  EXPECT_EQ(missing.error().message(), "runtime release feed releases: compatible runtime release was not found");

  // The history answers first; a version only in the current feed is found there.
  RuntimePlatform cpu{"linux", "amd64", "cpu", "", {"cpu"}};
  EXPECT_EQ(resolver.ResolveVersion(ctx::background(), llama, cpu, "b3000")->RuntimeVersion, "b3000");
  EXPECT_EQ(resolver.ResolveVersion(ctx::background(), llama, cpu, " b5000 ")->RuntimeVersion, "b5000");
  EXPECT_EQ(resolver.ResolveVersion(ctx::background(), llama, cpu, "")->RuntimeVersion, "b4000");
  auto absent = resolver.ResolveVersion(ctx::background(), llama, cpu, "b1");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(errs::is(absent.error(), ErrRuntimeReleaseNotPublished));
  EXPECT_EQ(fieldOf<RuntimeReleaseFeedError>(absent.error()), "releases|requested runtime version was not found");

  // A failing last source is reported as not published, with its own text.
  auto down = std::make_shared<StaticFeed>(errs::fail("connection refused"));
  RuntimeReleaseFeedResolver broken({down, nullptr, "", {}, "dev"});
  auto failed = broken.ResolveVersion(ctx::background(), llama, cpu, "b1");
  EXPECT_TRUE(errs::is(failed.error(), ErrRuntimeReleaseNotPublished));
  EXPECT_EQ(failed.error().message(), "connection refused");
  EXPECT_EQ(fieldOf<RuntimeReleaseFeedError>(RuntimeReleaseFeedResolver({}).Resolve(ctx::background(), llama, cpu).error()),
            "source|release feed source is not configured");
}

// A resolver with nothing but Resolve.
class FixedResolver : public UpstreamRuntimeResolver {
 public:
  explicit FixedResolver(std::string version) : version_(std::move(version)) {}
  errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context&, const Descriptor&, const RuntimePlatform&) override {
    UpstreamRuntimeArtifact a;
    a.RuntimeVersion = version_;
    return a;
  }

 private:
  std::string version_;
};

TEST(ReleaseFeed, OverrideResolverAndInstallPlatform) {
  auto fixed = std::make_shared<FixedResolver>("v8.0.32");
  auto feed = std::make_shared<FixedResolver>("b5000");
  RuntimeIDOverrideResolver r(feed, {{"cliproxy", fixed}});
  Descriptor cli = *Find("cliproxy");
  Descriptor spaced = cli;
  spaced.ID = " cliproxy ";
  EXPECT_EQ(r.Resolve(ctx::background(), cli, {})->RuntimeVersion, "v8.0.32");
  EXPECT_EQ(r.Resolve(ctx::background(), spaced, {})->RuntimeVersion, "v8.0.32");
  EXPECT_EQ(r.Resolve(ctx::background(), *Find("llamacpp"), {})->RuntimeVersion, "b5000");
  EXPECT_TRUE(r.ResolveWithBackends(ctx::background(), cli, {})->Backends.empty());
  EXPECT_EQ(r.ResolveVersion(ctx::background(), cli, {}, " v8.0.32 ")->RuntimeVersion, "v8.0.32");
  auto other = r.ResolveVersion(ctx::background(), cli, {}, "v8.0.31");
  EXPECT_TRUE(errs::is(other.error(), ErrRuntimeReleaseNotPublished));
  EXPECT_EQ(other.error().message(), "requested runtime version is not published");
  EXPECT_EQ(RuntimeIDOverrideResolver(nullptr, {}).Resolve(ctx::background(), cli, {}).error().message(),
            "runtime resolver is not configured");

  RuntimePlatform fallback{"darwin", "arm64", "metal", "", {"metal"}};
  auto provider = [](const ctx::Context&) { return RuntimePlatform{"", "", "", "", {}}; };
  EXPECT_EQ(runtimePlatformForContext(ctx::background(), fallback, provider), (RuntimePlatform{"darwin", "arm64", "", "", {}}));
  EXPECT_EQ(runtimePlatformForContext(ctx::background(), {}, nullptr), (RuntimePlatform{"linux", "amd64", "", "", {}}));
}

class SignedFeedSourceTest : public ::testing::Test, public testutil::ReleaseFixture {
 protected:
  std::string feedDocument() {
    RuntimeReleaseFeed f{2, "2026-01-01T00:00:00Z", {release("b5000", {artifact("cuda"), artifact("cpu"), artifact("vulkan")})}};
    return jsonx::encode(f);
  }
  SignedRuntimeReleaseFeedHTTPSourceOptions options(std::string path, std::string fallback = "") {
    SignedRuntimeReleaseFeedHTTPSourceOptions o;
    o.FeedURL = url(path);
    o.FallbackFeedURL = fallback.empty() ? "" : url(fallback);
    o.TrustedKeys = keys();
    o.Client = client;
    return o;
  }
  std::string fetchError(SignedRuntimeReleaseFeedHTTPSourceOptions o) {
    auto got = SignedRuntimeReleaseFeedHTTPSource(std::move(o)).SignedFeed(ctx::background());
    return got ? "ok" : got.error().message();
  }
};

TEST_F(SignedFeedSourceTest, ResolvesThePreferredBackendOfASignedFeed) {
  publishSigned("/v3/runtime/stable/runtime-release-feed.signed.json", feedDocument(), "feed");
  auto source = std::make_shared<SignedRuntimeReleaseFeedHTTPSource>(options("/v3/runtime/stable/runtime-release-feed.signed.json"));
  RuntimeReleaseFeedResolver resolver({source, nullptr, "stable", {}, "0.1.0+abc"});
  auto r = resolver.ResolveWithBackends(ctx::background(), *Find("llamacpp"),
                                        {"linux", "amd64", "vulkan", "cpu", {"vulkan", "cpu"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Artifact.Backend, "vulkan");
  EXPECT_EQ(r->Backends, (std::vector<std::string>{"cuda", "cpu", "vulkan"}));
  EXPECT_NE(server.last_request("/v3/runtime/stable/runtime-release-feed.signed.json")
                .find("User-Agent: quav-halyx-runtime-installer/0"),
            std::string::npos);

  // The same feed re-indented after signing no longer verifies.
  std::string envelope = signer.envelope(feedDocument(), "release-1", "feed");
  std::string doc = feedDocument();
  std::string reindented = envelope;
  reindented.replace(reindented.find(doc), doc.size(), std::string(doc).insert(1, "\n  "));
  server.set("/reindented.json", {200, reindented});
  auto bad = SignedRuntimeReleaseFeedHTTPSource(options("/reindented.json")).Feed(ctx::background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "runtime release manifest signature.value: does not verify the release manifest");
}

TEST_F(SignedFeedSourceTest, OneGetWithOneFallbackAfterA404) {
  publishSigned("/v2/feed.json", feedDocument(), "feed");
  EXPECT_EQ(fetchError(options("/v3/feed.json", "/v2/feed.json")), "ok");
  EXPECT_EQ(server.hits("/v2/feed.json"), 1);

  auto both = SignedRuntimeReleaseFeedHTTPSource(options("/v3/none.json", "/v2/none.json")).SignedFeed(ctx::background());
  EXPECT_TRUE(errs::is(both.error(), errRuntimeReleaseFeedNotFound));
  EXPECT_EQ(both.error().message(), "runtime release feed feed.url: returned HTTP 404: runtime release feed is not published");
  EXPECT_EQ(server.hits("/v2/none.json"), 1);

  server.set("/500.json", {500, "down"});
  EXPECT_EQ(fetchError(options("/500.json", "/v2/feed.json")), "runtime release feed feed.url: returned HTTP 500");
  server.set("/moved.json", {301, "", {{"Location", url("/v2/feed.json")}}});
  EXPECT_EQ(fetchError(options("/moved.json")), "runtime release feed feed.url: returned HTTP 301");
  auto following = options("/moved.json");
  following.Client = makeClient(httpclient::Redirects::Follow);
  EXPECT_EQ(fetchError(following), "runtime release feed feed.url: redirects are not allowed");

  // A fallback with the http scheme is refused only once it is needed.
  auto http_fallback = options("/v3/none.json");
  http_fallback.FallbackFeedURL = "http://127.0.0.1:1/feed.json";
  EXPECT_TRUE(ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(http_fallback).has_value());
  EXPECT_EQ(fetchError(http_fallback), "runtime release manifest feed.fallbackUrl: must be an absolute https URL");
}

TEST_F(SignedFeedSourceTest, DocumentsAreBounded) {
  auto sized = [&](std::string path, int64_t limit) {
    auto o = options(path);
    o.MaxBytes = limit;
    return fetchError(o);
  };
  server.set("/ten.json", {200, "0123456789"});
  EXPECT_EQ(sized("/ten.json", 10), "ok");
  EXPECT_EQ(sized("/ten.json", 9), "runtime release feed feed.sizeBytes: exceeds the maximum runtime release feed size");
  server.set("/unannounced.json", {200, "0123456789", {}, -1});
  EXPECT_EQ(sized("/unannounced.json", 10), "ok");
  EXPECT_EQ(sized("/unannounced.json", 9), "runtime release feed feed.sizeBytes: exceeds the maximum runtime release feed size");
  server.set("/blank.json", {200, " \n\t "});
  EXPECT_EQ(sized("/blank.json", 0), "runtime release feed feed.body: must not be empty");
  EXPECT_EQ(sized("/ten.json", std::numeric_limits<int64_t>::max()),
            "runtime release feed maxBytes: must leave room for overflow detection");

  auto o = options("/ten.json");
  o.TrustedKeys.clear();
  EXPECT_EQ(fieldOf<RuntimeReleaseFeedError>(ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(o).error()),
            "trustedKeys|must include at least one trusted release key");
  o = options("/ten.json");
  o.FeedURL = "https://user:pw@example.test/feed.json";
  EXPECT_EQ(fieldOf<ReleaseManifestError>(ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(o).error()),
            "feed.url|must not include credentials");
}

}  // namespace
}  // namespace halyx::runtimeinstall
