#include "internal/runtimeinstall/update_checker.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace halyx::runtimeinstall {
namespace {

using namespace std::chrono_literals;

// Answers with a fixed release (or failure) and counts the lookups.
class FakeResolver : public UpstreamRuntimeResolver, public RuntimeBackendAwareResolver {
 public:
  errs::Result<UpstreamRuntimeArtifact> answer = UpstreamRuntimeArtifact{"b5000", "vulkan"};
  std::vector<std::string> backends{"cpu", "vulkan"};
  int calls = 0;
  errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context&, const Descriptor&, const RuntimePlatform&) override {
    ++calls;
    return answer;
  }
  errs::Result<ResolvedWithBackends> ResolveWithBackends(const ctx::Context& c, const Descriptor& d,
                                                         const RuntimePlatform& p) override {
    auto a = Resolve(c, d, p);
    if (!a) return errs::fail(a.error());
    return ResolvedWithBackends{*a, backends};
  }
};

domain::Service installedWith(std::string id, std::string strategy, std::string release, std::string backend) {
  domain::Service s;
  s.ID = std::move(id);
  if (!strategy.empty()) {
    RuntimeInstallState st;
    st.Strategy = std::move(strategy);
    st.Executable = "llama-server";
    st.RuntimeVersion = managedRuntimeStorageVersion(release, backend);
    st.ReleaseVersion = release;
    st.Backend = backend;
    s.Metadata["runtimeInstall"] = st.Metadata();
  }
  return s;
}

const timex::Time kStart = timex::Time::from_unix(1'800'000'000);

struct Checker {
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(kStart);
  std::shared_ptr<DefaultRuntimeUpdateChecker> checker;
  explicit Checker(bool downloaded = true, bool path = false, bool with_resolver = true) {
    RuntimeUpdateCheckerOptions o;
    if (with_resolver) o.Resolver = resolver;
    o.DownloadedInstallsEnabled = downloaded;
    o.PathRuntimeInstalls = path;
    o.Source = " feed ";
    o.Channel = "stable";
    o.Platform = {"linux", "amd64", "vulkan", "cpu", {}};
    o.Now = clock;
    checker = NewDefaultRuntimeUpdateChecker(o);
  }
  RuntimeUpdateSummary check(const domain::Service& s) { return checker->Check(ctx::background(), s); }
};

TEST(RuntimeUpdateChecker, StatusesInOrder) {
  struct Case {
    std::string name;
    domain::Service service;
    bool downloaded = true, path = false, resolver = true;
    std::string status;
    std::string current;
  };
  const Case cases[] = {
      {"unknown service", installedWith("nope", "", "", ""), true, false, true, "unsupported", ""},
      {"not managed", installedWith("cluster", "", "", ""), true, false, true, "unsupported", ""},
      {"macOS only", installedWith("mlx", "", "", ""), true, false, true, "unsupported", ""},
      {"from PATH", installedWith("llamacpp", "path", "b4000", ""), true, false, true, "external", "b4000"},
      {"bundled", installedWith("llamacpp", "managed", "bundled-1", ""), true, false, true, "external", "bundled-1"},
      {"path policy", installedWith("llamacpp", "", "", ""), false, true, false, "external", ""},
      {"disabled policy", installedWith("llamacpp", "", "", ""), false, false, false, "disabled", ""},
      {"no resolver", installedWith("llamacpp", "", "", ""), true, false, false, "disabled", ""},
      {"nothing installed", installedWith("llamacpp", "", "", ""), true, false, true, "installable", ""},
      {"same release and backend", installedWith("llamacpp", "managed", "b5000", "vulkan"), true, false, true, "current",
       "b5000"},
      {"same release, other backend", installedWith("llamacpp", "managed", "b5000", "cuda"), true, false, true,
       "update_available", "b5000"},
      {"older release", installedWith("llamacpp", "managed", "b4000", "vulkan"), true, false, true, "update_available",
       "b4000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Checker k(tc.downloaded, tc.path, tc.resolver);
    auto s = k.check(tc.service);
    EXPECT_EQ(s.Status, tc.status);
    EXPECT_EQ(s.CurrentVersion, tc.current);
    EXPECT_EQ(s.UpdateAvailable, tc.status == "update_available");
    EXPECT_EQ(s.InstallAvailable, tc.status == "installable");
    auto j = s.to_json();
    EXPECT_TRUE(j.contains("updateAvailable") && j.contains("installAvailable"));
    EXPECT_EQ(j.at("source"), "feed");
    EXPECT_EQ(j.at("checkedAt"), "2027-01-15T08:00:00Z");
    EXPECT_EQ(j.contains("runtimeId"), tc.name != "unknown service" && tc.name != "not managed");
  }
}

TEST(RuntimeUpdateChecker, BackendsAreComparedAsText) {
  Checker k;
  k.resolver->answer = UpstreamRuntimeArtifact{"b5000", ""};
  EXPECT_EQ(k.check(installedWith("llamacpp", "managed", "b5000", "cuda")).Status, "current");
  k.resolver->answer = UpstreamRuntimeArtifact{"b5000", "automatic"};
  EXPECT_EQ(k.check(installedWith("llamacpp", "managed", "b5000", "")).Status, "update_available");
}

TEST(RuntimeUpdateChecker, LookupsAreCachedForAnHourUntilCleared) {
  Checker k;
  k.resolver->answer = errs::fail("feed is down");
  domain::Service s = installedWith("llamacpp", "", "", "");
  auto first = k.check(s);
  EXPECT_EQ(first.Status, "unavailable");
  EXPECT_EQ(boost::json::serialize(first.to_json()),
            R"({"object":"quav.halyx.runtime_update","serviceId":"llamacpp","runtimeId":"llamacpp","status":"unavailable",)"
            R"("updateAvailable":false,"installAvailable":false,"channel":"stable","source":"feed","checkedAt":"2027-01-15T08:00:00Z"})");

  // Served from the cache, its checkedAt kept, up to and at the expiry instant.
  k.resolver->answer = UpstreamRuntimeArtifact{"b5000", "vulkan"};
  k.clock->set(kStart + 1h);
  auto cached = k.check(s);
  EXPECT_EQ(cached.Status, "unavailable");
  EXPECT_EQ(cached.CheckedAt, first.CheckedAt);
  EXPECT_EQ(k.resolver->calls, 1);

  k.clock->set(kStart + 1h + 1ns);
  auto fresh = k.check(s);
  EXPECT_EQ(fresh.Status, "installable");
  EXPECT_EQ(fresh.AvailableBackends, (std::vector<std::string>{"cpu", "vulkan"}));
  EXPECT_EQ(k.resolver->calls, 2);

  k.resolver->answer = errs::fail("feed is down");
  EXPECT_EQ(k.check(s).Status, "installable");
  k.checker->ClearCache();
  EXPECT_EQ(k.check(s).Status, "unavailable");
  EXPECT_EQ(k.resolver->calls, 3);

  // Another installed version is another key.
  EXPECT_EQ(k.check(installedWith("llamacpp", "managed", "b4000", "vulkan")).Status, "unavailable");
  EXPECT_EQ(k.resolver->calls, 4);
}

}  // namespace
}  // namespace halyx::runtimeinstall
