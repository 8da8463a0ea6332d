#include "internal/selfupdate/updater.h"

#include "internal/hashing/hashing.h"

#include "internal/feedsign/feedsign.h"
#include "internal/selfupdate/testutil_test.h"
#include "internal/textfmt/textfmt.h"
#include "testing/signedfeed/signedfeed.h"
#include "testing/tlsserver/tlsserver.h"

namespace halyx::selfupdate {
namespace {

using namespace testutil;
using testing_support::FeedSigner;
using testing_support::TLSServer;

struct Artifact {
  std::string os = "linux", arch = "amd64", url, sha256;
  int64_t size = 0;
};
struct Release {
  std::string channel = "stable", version;
  std::vector<Artifact> artifacts;
};

std::string feed_json(const std::vector<Release>& releases) {
  std::string out = "{\n  \"releases\": [";
  for (size_t i = 0; i < releases.size(); ++i) {
    const auto& r = releases[i];
    out += fmt::format("{}\n    {{\"channel\": \"{}\", \"runtimeVersion\": \"{}\", \"artifacts\": [", i ? "," : "",
                       r.channel, r.version);
    for (size_t j = 0; j < r.artifacts.size(); ++j) {
      const auto& a = r.artifacts[j];
      out += fmt::format("{}{{\"os\":\"{}\",\"arch\":\"{}\",\"url\":\"{}\",\"sha256\":\"{}\",\"sizeBytes\":{}}}",
                         j ? "," : "", a.os, a.arch, a.url, a.sha256, a.size);
    }
    out += "]}";
  }
  return out + "\n  ]\n}";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = versions_layout(tmp.path(), "1.0.0", false);
    release_archive = make_archive({{Entry::Dir, "quav-halyx-1.1.0/", "", 0755},
                                    {Entry::File, "quav-halyx-1.1.0/quav-halyx", "new runtime", 0755},
                                    {Entry::File, "quav-halyx-1.1.0/._quav-halyx", "resource fork", 0644},
                                    {Entry::File, "quav-halyx-1.1.0/quav-halyx-setup", "#!/bin/sh\n", 0755}});
    server.set("/r/1.1.0.tar.gz", {200, release_archive});
    env_vars["QUAV_HALYX_APP_RUNTIME_FEED_URL"] = server.base_url() + "/feed.json";
    env_vars["QUAV_HALYX_APP_RUNTIME_FEED_TRUSTED_KEYS"] = signer.trusted_entry("quav-app-runtime-feed-1");
    httpclient::Options co;
    co.tls.extra_ca_pem = server.certificate_pem();
    doer = std::make_shared<httpclient::Client>(co);
  }

  Artifact good_artifact() const {
    return {"linux", "amd64", server.base_url() + "/r/1.1.0.tar.gz", hashing::sha256_hex(release_archive),
            static_cast<int64_t>(release_archive.size())};
  }

  void publish(const std::vector<Release>& releases) {
    server.set("/feed.json", {200, signer.envelope(feed_json(releases), "quav-app-runtime-feed-1")});
  }

  EnvLookup env() const {
    return [vars = env_vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  }

  std::shared_ptr<Updater> updater(std::string current = "1.0.0") {
    Options o;
    o.CurrentVersion = std::move(current);
    o.VersionsDir = (tmp.path() / "versions").string();
    o.Doer = doer;
    o.Env = env();
    o.Now = std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-01T10:20:30.75Z"));
    o.SpawnApply = [this](const std::string& setup, const std::string& version) {
      spawned.emplace_back(setup, version);
      return errs::Status{};
    };
    return New(std::move(o));
  }

  TempDir tmp;
  fs::path exe;
  TLSServer server;
  FeedSigner signer;
  std::string release_archive;
  std::map<std::string, std::string> env_vars;
  std::shared_ptr<httpclient::Doer> doer;
  std::vector<std::pair<std::string, std::string>> spawned;
  ctx::Context bg = ctx::background();
};

TEST_F(UpdaterTest, AppManagedApplyStagesReleaseAndWritesRequest) {
  publish({{"beta", "2.0.0-beta", {good_artifact()}}, {"stable", "1.1.0", {good_artifact()}}});
  fs::path request = tmp.path() / "app-runtime" / "runtime-update-request.json";
  env_vars["QUAV_HALYX_APP_MANAGED_UPDATE_REQUEST"] = request.string();
  auto u = NewForExecutable("1.0.0", doer, exe.string(), env());
  EXPECT_EQ(u->versions_dir(), (tmp.path() / "versions").string());

  auto applied = u->Apply(bg);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, "1.1.0");
  fs::path target = tmp.path() / "versions" / "1.1.0";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quav-halyx", "quav-halyx-setup"}));
  EXPECT_EQ(read_file(target / "quav-halyx"), "new runtime");
  auto req = ReadAppManagedUpdateRequest(request.string());
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->RuntimeVersion, "1.1.0");
  EXPECT_EQ(mode_of(request), 0600u);

  // Applying the same version again finds it extracted.
  auto again = u->Apply(bg);
  EXPECT_EQ(again.error().message(), "the release is already extracted; remove it to re-apply");
}

TEST_F(UpdaterTest, CheckReportsTheOfferedVersion) {
  publish({{"stable", "1.1.0", {{"darwin", "arm64", "https://x/a", std::string(64, 'a'), 1}}},
           {"stable", "1.0.9", {good_artifact()}}});
  auto [st, err] = updater()->Check(bg);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(jsonx::encode(st),
            R"({"object":"quav.halyx.runtime_update","configured":true,"channel":"stable","currentVersion":"1.0.0",)"
            R"("latestVersion":"1.0.9","updateAvailable":true,"checkedAt":"2026-03-01T10:20:30Z"})");
  auto [same, same_err] = updater("1.0.9")->Check(bg);
  EXPECT_FALSE(same_err);
  EXPECT_FALSE(same.UpdateAvailable);
  EXPECT_EQ(updater("1.0.9")->Apply(bg).error(), ErrNoUpdate);
}

TEST_F(UpdaterTest, FeedFailures) {
  auto art = good_artifact();
  auto with = [&](auto edit) {
    Artifact a = art;
    edit(a);
    return std::vector<Release>{{"stable", "1.1.0", {a}}, {"stable", "1.2.0", {art}}};
  };
  struct Case {
    std::string name;
    std::vector<Release> releases;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"http url", with([](Artifact& a) { a.url = "http://127.0.0.1/x"; }), "release artifact URL is not https"},
           {"short digest", with([](Artifact& a) { a.sha256.pop_back(); }), "release artifact digest is invalid"},
           {"zero size", with([](Artifact& a) { a.size = 0; }), "release artifact size is invalid"},
           {"huge size", with([](Artifact& a) { a.size = maximumArchiveBytes + 1; }), "release artifact size is invalid"},
           {"no platform", {{"stable", "1.1.0", {{"windows", "amd64", art.url, art.sha256, art.size}}}},
            "the release feed offers no stable artifact for linux/amd64"},
           {"other channel", {{"beta", "1.1.0", {art}}}, "the release feed offers no stable artifact for linux/amd64"},
       }) {
    publish(c.releases);
    auto [st, err] = updater()->Check(bg);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_TRUE(st.Configured);
    EXPECT_EQ(st.LatestVersion, "");
  }

  server.set("/feed.json", {500, "boom"});
  EXPECT_EQ(updater()->Check(bg).second.message(), "release feed answered 500");
  FeedSigner stranger;
  server.set("/feed.json", {200, stranger.envelope(feed_json({{"stable", "1.1.0", {art}}}), "quav-app-runtime-feed-1")});
  EXPECT_EQ(updater()->Check(bg).second, feedsign::ErrSignatureInvalid);
  server.set("/feed.json", {200, signer.envelope(R"({"releases":"soon"})", "quav-app-runtime-feed-1")});
  EXPECT_TRUE(updater()->Check(bg).second.message().starts_with("release feed content is unreadable: "));
  // A feed beyond 4 MiB is cut at the limit and no longer reads as an envelope.
  std::string big = feed_json({{"stable", "1.1.0", {art}}});
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(maximumFeedBytes, 'x') + "\"");
  server.set("/feed.json", {200, signer.envelope(big, "quav-app-runtime-feed-1")});
  EXPECT_TRUE(updater()->Check(bg).second.message().starts_with("feed is unreadable: "));
}

TEST_F(UpdaterTest, DownloadIsCheckedBeforeAnythingIsWritten) {
  auto art = good_artifact();
  struct Case {
    std::string name;
    std::function<void(Artifact&)> edit;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"longer", [](Artifact& a) { a.size -= 1; }, "release artifact size did not match the signed feed"},
           {"shorter", [](Artifact& a) { a.size += 1; }, "release artifact size did not match the signed feed"},
           {"digest", [](Artifact& a) { a.sha256 = std::string(64, 'b'); }, "release artifact digest did not match the signed feed"},
           {"missing", [&](Artifact& a) { a.url = server.base_url() + "/r/none.tar.gz"; }, "release artifact answered 404"},
       }) {
    Artifact a = art;
    c.edit(a);
    publish({{"stable", "1.1.0", {a}}});
    EXPECT_EQ(updater()->Apply(bg).error().message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path() / "versions" / "1.1.0")) << c.name;
  }
  EXPECT_TRUE(spawned.empty());
  // Upper-case digests match.
  Artifact upper = art;
  upper.sha256 = textfmt::ascii_upper(upper.sha256);
  publish({{"stable", "1.1.0", {upper}}});
  ASSERT_TRUE(updater()->Apply(bg));
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].first, (tmp.path() / "versions" / "1.1.0" / "quav-halyx-setup").string());
  EXPECT_EQ(spawned[0].second, "1.1.0");
}

TEST_F(UpdaterTest, ApplyRefusals) {
  // A version that would name a folder outside the versions directory is
  // refused before the download.
  auto art = good_artifact();
  publish({{"stable", "../escape", {art}}});
  EXPECT_EQ(updater()->Apply(bg).error().message(), "release runtime version \"../escape\" is invalid");
  EXPECT_EQ(server.hits("/r/1.1.0.tar.gz"), 0);

  Options o;
  o.CurrentVersion = "1.0.0";
  o.Doer = doer;
  o.Env = env();
  EXPECT_EQ(New(o)->Apply(bg).error().message(), "runtime versions directory is unknown");

  // No setup program in the release.
  std::string bare = make_archive({{Entry::File, "quav-halyx", "x", 0755}});
  server.set("/r/bare.tar.gz", {200, bare});
  publish({{"stable", "1.3.0", {{"linux", "amd64", server.base_url() + "/r/bare.tar.gz", hashing::sha256_hex(bare),
                                 static_cast<int64_t>(bare.size())}}}});
  auto missing = updater()->Apply(bg);
  EXPECT_TRUE(missing.error().message().starts_with("the downloaded release carries no setup binary: ")) << missing.error().message();

  // No hand-over wired.
  publish({{"stable", "1.1.0", {art}}});
  o.VersionsDir = (tmp.path() / "versions").string();
  EXPECT_EQ(New(o)->Apply(bg).error().message(), "runtime self-update apply is not wired");
}

}  // namespace
}  // namespace halyx::selfupdate
