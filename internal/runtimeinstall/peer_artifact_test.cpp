#include "internal/runtimeinstall/peer_artifact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/runtimeinstall/release_fixture_test.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"
#include "internal/runtimeinstall/upstream_installer.h"
#include "testing/loopback/loopback.h"

namespace halyx::runtimeinstall {
namespace {

namespace fs = std::filesystem;

// Another service on this machine offering a copy: it checks the grant and
// answers the plan and artifact routes as configured.
struct FakePeer {
  std::mutex mu;
  std::string grant = "quav_halyx_rcg_secret";
  std::string plan;
  std::string archive;
  int planStatus = 200;
  std::string redirectPlanTo;
  std::string redirectArtifactTo;
  std::atomic<int> planHits{0}, artifactHits{0}, refused{0};
  halyx::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    if (r.header.get("Authorization") != "Bearer " + grant) {
      ++refused;
      w.write_header(401);
      return;
    }
    if (r.path == "/v1/runtime-copies/offers/plan") {
      ++planHits;
      if (!redirectPlanTo.empty()) {
        w.header().set("Location", redirectPlanTo);
        w.write_header(302);
        return;
      }
      w.write_header(planStatus);
      (void)w.write(plan);
      return;
    }
    if (r.path == "/v1/runtime-copies/offers/artifact") {
      ++artifactHits;
      if (!redirectArtifactTo.empty()) {
        w.header().set("Location", redirectArtifactTo);
        w.write_header(302);
        return;
      }
      (void)w.write(archive);
      return;
    }
    w.write_header(404);
  }};
  std::string base() const { return server.base_url(); }
};

std::string planFor(const ReleaseArtifact& a, std::string version, std::string sha = "") {
  runtimecopy::Plan p{std::string(runtimecopy::PlanObject), "llamacpp", std::move(version), a.OS, a.Arch,
                      a.Backend, a.ArchiveFormat, sha.empty() ? a.SHA256 : sha, a.SizeBytes};
  return jsonx::encode(p);
}

domain::Service stopped(const std::string& id) {
  domain::Service s = ServiceForDescriptor(*Find(id));
  s.State = "stopped";
  return s;
}

class PeerArtifactTest : public ::testing::Test, public testutil::ReleaseFixture {
 protected:
  std::string archive = testing_support::sampleReleaseArchive("tar.gz", "bin/llama-server");
  ReleaseArtifact cpu = publishArchive("/llama/b5000-cpu.tar.gz", archive, "cpu");
  RuntimePlatform platform{"linux", "amd64", "cpu", "", {"cpu"}};
  FakePeer peer;

  PeerArtifactTest() {
    publishSigned("/feed.json", jsonx::encode(RuntimeReleaseFeed{2, "", {{"llamacpp", "stable", "b5000", "", "", std::nullopt, {cpu}}}}),
                  "feed");
    peer.archive = archive;
    peer.plan = planFor(cpu, "b5000");
  }
  std::shared_ptr<UpstreamRuntimeInstaller> installer(std::string dir) {
    SignedRuntimeReleaseFeedHTTPSourceOptions fo;
    fo.FeedURL = url("/feed.json");
    fo.TrustedKeys = keys();
    fo.Client = client;
    UpstreamRuntimeInstallerOptions o;
    o.RuntimeDir = std::move(dir);
    o.Resolver = std::make_shared<RuntimeReleaseFeedResolver>(RuntimeReleaseFeedResolverOptions{
        std::make_shared<SignedRuntimeReleaseFeedHTTPSource>(fo), nullptr, "", {}, "dev"});
    o.Client = client;
    o.Platform = platform;
    return NewUpstreamRuntimeInstaller(o);
  }
  UpstreamRuntimeArtifact expected() const {
    return {"b5000", cpu.Backend, cpu.URL, cpu.SHA256, cpu.ArchiveFormat, cpu.SizeBytes, {}};
  }
  errs::Result<std::shared_ptr<RuntimeArtifactHTTPClient>> resolve(std::vector<std::string> bases,
                                                                    UpstreamRuntimeArtifact want) {
    return resolvePeerRuntimeArtifact(ctx::background(), client, {std::move(bases), " " + peer.grant + " "}, "llamacpp",
                                      platform, want);
  }
};

TEST_F(PeerArtifactTest, AVerifiedPeerServesTheArchiveInsteadOfThePublisher) {
  auto r = installer(runtimeDir)->Install(ctx::background(), stopped("llamacpp"), "install",
                                          {.ArtifactSource = runtimecopy::Source{{"http://example.com", peer.base()}, peer.grant}});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Details.at("artifactSHA256"), boost::json::value(cpu.SHA256));
  EXPECT_EQ(peer.artifactHits.load(), 1);
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), 0);
  EXPECT_EQ(peer.refused.load(), 0);

  // Installing the stopped record again reuses the version: no artifact request.
  testutil::ProgressLog again;
  auto reused = installer(runtimeDir)->Install(ctx::background(), r.Service, "install", {.Progress = again.reporter()});
  ASSERT_FALSE(reused.Err) << reused.Err.message();
  EXPECT_EQ(again.values(), (std::vector<int64_t>{15, 95}));
  EXPECT_EQ(again.reports.back().second, "reusing");
  EXPECT_EQ(peer.artifactHits.load(), 1);
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), 0);

  // An upper-case digest in the plan is no valid plan: the publisher serves.
  peer.plan = planFor(cpu, "b5000", textfmt::ascii_upper(cpu.SHA256));
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto old = logging::set_default(capture);
  auto other = installer(dir.path() + "/other")->Install(
      ctx::background(), stopped("llamacpp"), "install", {.ArtifactSource = runtimecopy::Source{{peer.base()}, peer.grant}});
  logging::set_default(old);
  ASSERT_FALSE(other.Err) << other.Err.message();
  EXPECT_TRUE(capture->contains("verified runtime peer unavailable; using signed upstream artifact"));
  EXPECT_EQ(peer.artifactHits.load(), 1);
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), 1);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(PeerArtifactTest, PeersThatDoNotDescribeTheArtifactExactlyAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(FakePeer&, UpstreamRuntimeArtifact&, std::vector<std::string>&)> change;
    std::string error;  // empty: the peer is used
  };
  const std::string compatible = "runtime peer source is not compatible with this artifact";
  const std::string none = "no verified runtime peer answered";
  const Case cases[] = {
      {"exact plan", [](auto&, auto&, auto&) {}, ""},
      {"backend differs only in case", [&](FakePeer& p, auto&, auto&) {
         ReleaseArtifact a = cpu;
         a.Backend = "CPU";
         p.plan = planFor(a, "b5000");
       }, ""},
      {"expected digest in upper case", [](auto&, UpstreamRuntimeArtifact& e, auto&) { e.SHA256 = textfmt::ascii_upper(e.SHA256); }, ""},
      {"no digest", [](auto&, UpstreamRuntimeArtifact& e, auto&) { e.SHA256 = ""; }, compatible},
      {"no size", [](auto&, UpstreamRuntimeArtifact& e, auto&) { e.SizeBytes = 0; }, compatible},
      {"components", [](auto&, UpstreamRuntimeArtifact& e, auto&) { e.Components = {{"https://x/y.zip", "", "zip", 1}}; },
       compatible},
      {"other archive format", [&](FakePeer& p, auto&, auto&) {
         ReleaseArtifact a = cpu;
         a.ArchiveFormat = "zip";
         p.plan = planFor(a, "b5000");
       }, none},
      {"other version", [&](FakePeer& p, auto&, auto&) { p.plan = planFor(cpu, "b4999"); }, none},
      {"plan too large", [](FakePeer& p, auto&, auto&) { p.plan += std::string(runtimeCopyPlanMaxBytes + 1 - p.plan.size(), ' '); }, none},
      {"plan at the limit", [](FakePeer& p, auto&, auto&) { p.plan += std::string(runtimeCopyPlanMaxBytes - p.plan.size(), ' '); }, ""},
      {"status 201", [](FakePeer& p, auto&, auto&) { p.planStatus = 201; }, none},
      {"redirected plan", [](FakePeer& p, auto&, auto&) { p.redirectPlanTo = "/v1/runtime-copies/offers/plan"; }, none},
      {"host names, paths, credentials and public addresses",
       [](FakePeer& p, auto&, std::vector<std::string>& bases) {
         std::string port = p.base().substr(p.base().rfind(':'));
         bases = {"http://localhost" + port, p.base() + "/v1", "http://u:p@127.0.0.1" + port, "http://8.8.8.8" + port};
       }, none},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    peer.plan = planFor(cpu, "b5000");
    peer.planStatus = 200;
    peer.redirectPlanTo.clear();
    UpstreamRuntimeArtifact want = expected();
    std::vector<std::string> bases{peer.base()};
    tc.change(peer, want, bases);
    auto r = resolve(bases, want);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto* grant = dynamic_cast<runtimeArtifactGrantClient*>(r->get());
      ASSERT_NE(grant, nullptr);
      EXPECT_EQ(grant->artifactURL(), peer.base() + "/v1/runtime-copies/offers/artifact");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  auto blank = resolvePeerRuntimeArtifact(ctx::background(), client, {{peer.base()}, "  "}, "llamacpp", platform, expected());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), compatible);
}

TEST_F(PeerArtifactTest, TheGrantGoesOnlyToThePeersArtifactRoute) {
  auto bound = resolve({peer.base()}, expected());
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  httpclient::Request req;
  req.url = cpu.URL;
  req.header.set("Authorization", "Bearer not-the-grant");
  auto resp = (*bound)->Do(ctx::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->url, cpu.URL);
  EXPECT_EQ(*httpclient::read_body(*resp), archive);
  EXPECT_EQ(req.header.get("Authorization"), "Bearer not-the-grant");

  // A client that follows redirects would carry the grant on; the redirect is
  // refused instead.
  peer.redirectArtifactTo = url("/llama/b5000-cpu.tar.gz");
  auto follower = makeClient(httpclient::Redirects::Follow);
  runtimeArtifactGrantClient redirected(follower, peer.grant, peer.base() + "/v1/runtime-copies/offers/artifact");
  auto refused = redirected.Do(ctx::background(), req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "runtime peer artifact redirected");
}

TEST_F(PeerArtifactTest, InstalledVersionsOfferTheirRetainedArchive) {
  auto r = installer(runtimeDir)->Install(ctx::background(), stopped("llamacpp"), "install", {});
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto found = FindCachedRuntimeArtifact(runtimeDir, " llamacpp ", " b5000 ", "CPU");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(jsonx::encode(found->first), planFor(cpu, "b5000"));
  EXPECT_EQ(testutil::read_file(found->second.Path), archive);
  auto by_release = FindCachedRuntimeArtifact(runtimeDir, "llamacpp", "b5000", "");
  ASSERT_TRUE(by_release.has_value()) << by_release.error().message();
  EXPECT_EQ(by_release->second.Path, found->second.Path);

  struct Case {
    std::string name;
    std::string runtime, version, backend;
    std::function<void(const std::string&)> damage;
    std::string error;
  };
  const std::string path = found->second.Path;
  const Case cases[] = {
      {"unmanaged runtime", "cluster", "b5000", "cpu", {}, "runtime is not managed"},
      {"other backend", "llamacpp", "b5000", "cuda", {}, ""},
      {"one byte short", "llamacpp", "b5000", "cpu",
       [](const std::string& p) { ::truncate(p.c_str(), static_cast<off_t>(fs::file_size(p)) - 1); },
       "cached runtime artifact is unavailable"},
      {"a symbolic link", "llamacpp", "b5000", "cpu",
       [&](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(dir.path() + "/elsewhere", p);
       },
       "cached runtime artifact is unavailable"},
      {"bad metadata", "llamacpp", "b5000", "cpu",
       [](const std::string& p) { testutil::write_file(p + ".json", "{"); }, "cached runtime artifact metadata is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.damage) tc.damage(path);
    auto got = FindCachedRuntimeArtifact(runtimeDir, tc.runtime, tc.version, tc.backend);
    ASSERT_FALSE(got.has_value());
    if (!tc.error.empty()) EXPECT_EQ(got.error().message(), tc.error);
  }
}

}  // namespace
}  // namespace halyx::runtimeinstall
