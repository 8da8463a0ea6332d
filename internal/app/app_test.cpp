#include "internal/app/app.h"
#include "internal/app/app_config_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"
#include "internal/runtimes/install.h"
#include "internal/runtimeinstall/managed_installer.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/toolstore/toolstore.h"
#include "testing/fakemodellist/fakemodellist.h"
#include "testing/fakeprovider/fakeprovider.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::app {
namespace {

using namespace std::chrono_literals;

using TempDir = halyx::testing::TempDir;

TEST(Platform, BackendsPreferencesAndFallback) {
  struct Case {
    std::vector<std::string> backends;
    RuntimePlatform want;
  };
  const Case cases[] = {
      {{"cuda"}, {"linux", "amd64", "cuda", "cpu", {"cuda", "cpu"}}},
      {{}, {"linux", "amd64", "cpu", "", {"cpu"}}},
      {{"cpu", "cuda"}, {"linux", "amd64", "cpu", "cuda", {"cpu", "cuda"}}},
      {{"vulkan", "cuda"}, {"linux", "amd64", "vulkan", "cuda", {"vulkan", "cuda", "cpu"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimePlatformForBackends("linux", "amd64", c.backends), c.want);
}

TEST(ModelsDirectory, RowWinsThenCleanedAndAbsolute) {
  domain::SettingsOverride row;
  EXPECT_EQ(absoluteModelCacheDir("  "), "");
  EXPECT_EQ(absoluteModelCacheDir(" /a//b/../c/ "), "/a/c");
  EXPECT_EQ(absoluteModelCacheDir("rel/dir"), std::filesystem::current_path().string() + "/rel/dir");
  EXPECT_EQ(effectiveModelCacheDir(true, "/configured", row), "/configured");
  row.ModelsDirectory = "/from/row";
  EXPECT_EQ(effectiveModelCacheDir(true, "/configured", row), "/from/row");
  EXPECT_EQ(effectiveModelCacheDir(false, "/configured", row), "/configured");
}

TEST(Cluster, SimulationSpecs) {
  auto ok = ParseSimSpec("4X96");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Nodes, 4);
  EXPECT_EQ(ok->MemoryBytes, 96LL << 30);
  EXPECT_EQ(ok->Chip, "Apple M2 Ultra");
  EXPECT_EQ(ParseSimSpec(" ")->Nodes, 0);
  EXPECT_EQ(ParseSimSpec("1x96").error().message(), "cluster sim spec \"1x96\" needs at least 2 nodes");
  EXPECT_EQ(ParseSimSpec("4x0").error().message(), "cluster sim spec \"4x0\" has an invalid per-node memory size");
  EXPECT_EQ(ParseSimSpec("four").error().message(),
            "cluster sim spec \"four\" must be in the form <nodes>x<memoryGiB>, e.g. 4x96");
}

TEST(Installer, PolicyTable) {
  config::Config none;
  none.RuntimeDir = "/rt";
  // The default feed of the build, its history beside it.
  auto feed = runtimeInstallerFromConfigWithProviderAndClient(none, {});
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_NE(*feed, nullptr);
  config::Config defaults = none.WithRuntimeInstallDefaults();
  EXPECT_TRUE(defaults.RuntimeReleaseFeedURL.ends_with("/v3/runtime/stable/runtime-release-feed.signed.json"));
  auto history = runtimeReleaseHistoryHTTPSourceFromConfigWithClient(defaults);
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->options().FeedURL.ends_with("/v3/runtime/stable/runtime-release-history.signed.json"));
  EXPECT_TRUE(history->options().FallbackFeedURL.ends_with("/v2/runtime/stable/runtime-release-history.signed.json"));
  auto checker = runtimeUpdateCheckerFromConfigWithProviderAndClient(none, {});
  EXPECT_TRUE(checker.DownloadedInstallsEnabled);
  EXPECT_EQ(checker.Source, "feed");
  EXPECT_NE(checker.Resolver, nullptr);

  config::Config path = none;
  path.RuntimeInstallPolicy = "path";
  auto p = runtimeInstallerFromConfigWithProviderAndClient(path, {});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, nullptr);
  auto pc = runtimeUpdateCheckerFromConfigWithProviderAndClient(path, {});
  EXPECT_EQ(pc.Resolver, nullptr);
  EXPECT_TRUE(pc.PathRuntimeInstalls);
  EXPECT_FALSE(pc.DownloadedInstallsEnabled);

  config::Config disabled = none;
  disabled.RuntimeInstallPolicy = "disabled";
  EXPECT_NE(std::dynamic_pointer_cast<runtimes::DisabledRuntimeInstaller>(
                *runtimeInstallerFromConfigWithProviderAndClient(disabled, {})),
            nullptr);

  config::Config other_feed = none;
  other_feed.RuntimeReleaseFeedURL = "https://example.com/feeds/current.json";
  other_feed.RuntimeReleaseFeedTrustedKeys = {config::RuntimeManifestTrustedKey{"k1", {}}};
  EXPECT_EQ(runtimeReleaseHistoryHTTPSourceFromConfigWithClient(other_feed), nullptr);
  auto with_other = runtimeInstallerFromConfigWithProviderAndClient(other_feed, {});
  ASSERT_TRUE(with_other.has_value()) << with_other.error().message();

  config::Config plain_http = other_feed;
  plain_http.RuntimeReleaseFeedURL = "http://example.com/runtime-release-feed.signed.json";
  auto bad = runtimeInstallerFromConfigWithProviderAndClient(plain_http, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "runtime release manifest feed.url: must be an absolute https URL");

  config::Config manifest = none;
  manifest.RuntimeInstallPolicy = "manifest";
  manifest.RuntimeManifestURLs = {{"ollama", "https://example.com/ollama.json"}};
  manifest.RuntimeManifestTrustedKeys = {config::RuntimeManifestTrustedKey{"k1", {}}};
  auto m = runtimeInstallerFromConfigWithProviderAndClient(manifest, {});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_NE(std::dynamic_pointer_cast<runtimeinstall::ManagedRuntimeInstaller>(*m), nullptr);
  manifest.RuntimeManifestURLs = {{"cluster", "https://example.com/c.json"}};
  auto unmanaged = runtimeInstallerFromConfigWithProviderAndClient(manifest, {});
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(unmanaged.error().message(), "signed runtime release manifest source runtimeId: must reference a managed runtime");
}

domain::Service service(std::string id, std::string state, bool enabled, bool install) {
  domain::Service s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Kind = s.ID;
  s.State = std::move(state);
  s.Managed = true;
  s.Enabled = enabled;
  s.Metadata["pid"] = 4242;
  if (install) s.Metadata["runtimeInstall"] = boost::json::object{{"strategy", "feed"}, {"executable", "ollama"}};
  return s;
}

TEST(RestartIntent, Candidates) {
  EXPECT_TRUE(runtimeRestartIntentCandidate(service("ollama", "running", true, true)));
  EXPECT_FALSE(runtimeRestartIntentCandidate(service("ollama", "running", false, true)));
  EXPECT_FALSE(runtimeRestartIntentCandidate(service("ollama", "stopped", true, true)));
  EXPECT_FALSE(runtimeRestartIntentCandidate(service("ollama", "running", true, false)));
  EXPECT_FALSE(runtimeRestartIntentCandidate(service("cluster", "running", true, true)));
  EXPECT_FALSE(runtimeRestartIntentCandidate(service("mlx", "running", true, true)));
  EXPECT_FALSE(runtimeRestartIntentCandidate(service("custom", "running", true, true)));
  domain::Service rec = restartIntentRecord(service("ollama", "stopped", true, true));
  EXPECT_EQ(rec.State, "running");
  EXPECT_FALSE(rec.Metadata.contains("pid"));
  EXPECT_EQ(rec.Metadata.at("managedBy").as_string(), "quav-halyx");
  EXPECT_TRUE(rec.Metadata.contains("runtimeInstall"));
}

// Records which pruning steps ran and fails the ones asked to.
class FakePrunerStore : public usagePrunerStore {
 public:
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context&) override {
    calls.push_back("settings");
    if (fail == "settings") return errs::fail("disk gone");
    return row;
  }
  errs::Result<int64_t> ExpireToolApprovals(const ctx::Context&, timex::Time before, timex::Time at) override {
    calls.push_back("approvals");
    approvalsBefore = before;
    approvalsAt = at;
    return step("approvals");
  }
  errs::Result<int64_t> PruneUsageEvents(const ctx::Context&, timex::Time before) override {
    usageBefore = before;
    return record("usage");
  }
  errs::Result<int64_t> PruneToolExecutions(const ctx::Context&, timex::Time) override { return record("tools"); }
  errs::Result<int64_t> PruneResponseRoutes(const ctx::Context&, timex::Time) override { return record("routes"); }
  errs::Result<int64_t> PruneAuditEvents(const ctx::Context&, timex::Time before) override {
    auditBefore = before;
    return record("audit");
  }
  errs::Result<int64_t> PruneTerminalJobs(const ctx::Context&, int64_t keep, timex::Time) override {
    keepLatest = keep;
    return record("jobs");
  }
  errs::Status Maintain(const ctx::Context&) override {
    calls.push_back("maintain");
    if (fail == "maintain") return errs::fail("busy");
    return {};
  }

  errs::Result<int64_t> record(const std::string& name) {
    calls.push_back(name);
    return step(name);
  }
  errs::Result<int64_t> step(const std::string& name) {
    if (fail == name) return errs::fail("boom");
    return 0;
  }

  std::string fail;
  std::optional<domain::SettingsOverride> row;
  std::vector<std::string> calls;
  timex::Time approvalsBefore, approvalsAt, usageBefore, auditBefore;
  int64_t keepLatest = 0;
};

TEST(UsagePruner, OrderAndSkipRules) {
  setenv("TZ", "UTC", 1);
  tzset();
  timex::FakeClock clock(timex::Time::from_unix(1'767'225'600));  // 2026-01-01
  const std::vector<std::string> all = {"settings", "approvals", "usage", "tools", "routes", "audit", "jobs", "maintain"};
  struct Case {
    std::string fail;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"", all},
      {"settings", {"settings"}},
      {"approvals", all},
      {"usage", {"settings", "approvals", "usage"}},
      {"tools", {"settings", "approvals", "usage", "tools"}},
      {"routes", all},
      {"audit", all},
      {"jobs", all},
  };
  for (const auto& c : cases) {
    FakePrunerStore st;
    st.fail = c.fail;
    pruneUsageEventsOnce(st, clock);
    EXPECT_EQ(st.calls, c.calls) << c.fail;
  }
  FakePrunerStore st;
  pruneUsageEventsOnce(st, clock);
  EXPECT_EQ(st.usageBefore, clock.now() - std::chrono::hours(24 * 365));
  EXPECT_EQ(st.approvalsBefore, clock.now() - 10min);
  EXPECT_EQ(st.approvalsAt, clock.now());
  EXPECT_EQ(st.keepLatest, 200);
  st.row = domain::SettingsOverride{};
  st.row->UsageRetentionDays = 7;
  pruneUsageEventsOnce(st, clock);
  EXPECT_EQ(st.usageBefore, clock.now() - std::chrono::hours(24 * 7));
}

TEST(UsagePruner, CalendarDaysKeepTheLocalClockTime) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-03-30 12:00 CEST is 10:00 UTC; one local day earlier is 2026-03-29
  // 12:00 CEST, also 10:00 UTC, and two days earlier 2026-03-28 12:00 CET (11:00 UTC).
  timex::Time t = *timex::parse_rfc3339("2026-03-30T10:00:00.5Z");
  EXPECT_EQ(timex::format_rfc3339nano(addLocalDays(t, 1)), "2026-03-29T10:00:00.5Z");
  EXPECT_EQ(timex::format_rfc3339nano(addLocalDays(t, 2)), "2026-03-28T11:00:00.5Z");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(UsagePruner, LoopRunsAtOnceAndStops) {
  auto st = std::make_shared<FakePrunerStore>();
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'767'225'600));
  auto p = startUsagePruner(st, 0ns, clock);
  ASSERT_NE(p, nullptr);
  p->Stop();
  EXPECT_EQ(st->calls.front(), "settings");
  EXPECT_EQ(startUsagePruner(nullptr, 1h, clock), nullptr);
}

TEST(RetiredLocalDecisions, RemovedWithoutFollowingLinks) {
  TempDir dir, outside;
  std::filesystem::create_directories(dir.file("local-decisions/sub"));
  std::ofstream(dir.file("local-decisions/sub/x.bin")) << "x";
  removeRetiredLocalDecisions(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.file("local-decisions")));

  std::ofstream(outside.file("keep.bin")) << "keep";
  std::filesystem::create_directory_symlink(outside.path(), dir.file("local-decisions"));
  removeRetiredLocalDecisions(dir.path());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("local-decisions"))));
  EXPECT_TRUE(std::filesystem::exists(outside.file("keep.bin")));
  removeRetiredLocalDecisions("");
  removeRetiredLocalDecisions(dir.path());
}

TEST(AuditObserver, OutboundDecisionsBecomeAuditEvents) {
  TempDir dir;
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
  ASSERT_TRUE(opened.has_value());
  auto st = std::make_shared<store::SQLiteStore>(std::move(*opened));
  adminGuardAuditObserver(st)(NetworkEvent{"api.example.com", false, true, "HOST_BLOCKED"});
  domain::AuditEventFilter f;
  f.Action = "admin_guard.outbound_network.decision";
  auto events = st->ListAuditEvents(ctx::background(), f);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  const auto& e = events->front();
  EXPECT_EQ(e.ResourceType, "admin_guard_policy");
  EXPECT_EQ(e.ResourceID, "api.example.com");
  EXPECT_EQ(e.ActorType, "system");
  EXPECT_EQ(e.Metadata.at("allowed").as_bool(), false);
  EXPECT_EQ(e.Metadata.at("auditOnly").as_bool(), true);
  EXPECT_EQ(e.Metadata.at("code").as_string(), "HOST_BLOCKED");
  (void)st->Close();
}

// ---- the assembled application

TEST(Application, FatalStepsCloseTheStore) {
  TempDir dir;
  config::Config cfg = test_config(dir);
  // A database below a plain file cannot be opened.
  std::ofstream(dir.file("plain-file")) << "x";
  cfg.DatabasePath = dir.file("plain-file/halyx.db");
  auto no_db = App::New(ctx::background(), cfg);
  ASSERT_FALSE(no_db.has_value());
  EXPECT_TRUE(no_db.error().message().starts_with("open store: ")) << no_db.error().message();

  cfg = test_config(dir);
  cfg.CredentialKeyFile = dir.file("no-such.key");
  auto no_key = App::New(ctx::background(), cfg);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(no_key.error().message().starts_with("open credential file: ")) << no_key.error().message();

  cfg = test_config(dir);
  cfg.ClusterSim = "1x8";
  auto sim = App::New(ctx::background(), cfg);
  ASSERT_FALSE(sim.has_value());
  EXPECT_EQ(sim.error().message(), "configure cluster simulation: cluster sim spec \"1x8\" needs at least 2 nodes");

  cfg = test_config(dir);
  cfg.RuntimeInstallPolicy = "manifest";
  auto inst = App::New(ctx::background(), cfg);
  ASSERT_FALSE(inst.has_value());
  EXPECT_TRUE(inst.error().message().starts_with("configure runtime installer: ")) << inst.error().message();

  // Each failure released the database: a new application opens it again.
  auto ok = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE((*ok)->Close().has_value());
}

TEST(Application, StartSettlesToolCallsAndHandsOutTheFeatureRecords) {
  TempDir dir;
  auto c = ctx::background();
  {
    auto st = store::SQLiteStore::OpenSQLite(c, dir.file("halyx.db"));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    domain::ToolExecution call;
    call.ID = "call-1";
    call.IntegrationID = "int";
    call.ToolID = "int.search";
    call.ToolName = "search";
    call.TokenID = "tok";
    call.Policy = "allow";
    call.Status = "running";
    call.CreatedAt = timex::now() - 1s;
    ASSERT_TRUE(toolstore::SQLiteToolStore(*st).PutToolExecution(c, call));
    ASSERT_TRUE(st->Close());
  }
  auto a = App::New(c, test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  const auto& f = (*a)->features();
  auto call = f.ToolGateway->FindToolExecution(c, "call-1");
  ASSERT_TRUE(call && *call);
  EXPECT_EQ((*call)->Status, "failed");
  EXPECT_EQ((*call)->ErrorCode, "TOOL_GATEWAY_RESTARTED");
  EXPECT_GE((*call)->DurationMS, 1000);

  for (bool present : {!!f.ToolGatewayAudit, !!f.ToolActivity, !!f.ConnectedApps, !!f.ModelPrices,
                       !!f.ModelRecommendations, !!f.RouteImportPlans, !!f.BenchmarkSubmitter, !!f.ClusterProfiles,
                       !!f.ClusterBenchmarks, !!f.PrivacyLocks, !!f.CapabilityChecks, !!f.ImageGallery,
                       !!f.InferenceNodes, !!f.ImportDependencies, !!f.RoutePacks}) {
    EXPECT_TRUE(present);
  }
  auto search = f.SearchProviders->ListSearchProviders(c);
  ASSERT_TRUE(search.has_value());
  ASSERT_EQ(search->size(), 1u);
  EXPECT_EQ(search->front().ID, "local");
  EXPECT_TRUE((*a)->Close().has_value());
}

TEST(Application, SettingsRowOverridesHostDirectoryAndOrigins) {
  TempDir dir;
  {
    auto st = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
    ASSERT_TRUE(st.has_value());
    domain::SettingsOverride row;
    row.BindHost = "0.0.0.0";
    row.ModelsDirectory = dir.file("row-models");
    row.CORSAllowedOriginsSet = true;
    ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), row).has_value());
    (void)st->Close();
  }
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ((*a)->ServerConfig().Host, "0.0.0.0");
  EXPECT_EQ((*a)->ServerConfig().ModelCacheDir, dir.file("row-models"));
  EXPECT_TRUE((*a)->api()->corsAllowedOrigins().empty());
  EXPECT_EQ((*a)->api()->bindHost(), "0.0.0.0");
  EXPECT_TRUE((*a)->Close().has_value());

  TempDir fresh;
  auto b = App::New(ctx::background(), test_config(fresh));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->ServerConfig().Host, "127.0.0.1");
  EXPECT_EQ((*b)->api()->corsAllowedOrigins(), std::vector<std::string>{"https://env.example"});
  EXPECT_TRUE((*b)->Close().has_value());
}

TEST(Application, DataProtectionManagerLivesBesideTheModels) {
  TempDir dir;
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  const auto& dp = (*a)->dataProtection();
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(dp->root(), dir.file("models") + "/data-protection/openai--privacy-filter/7ffa9a043d54d1be65afb281eddf0ffbe629385b");
  EXPECT_EQ(dp->Status().State, "missing");
  EXPECT_TRUE(errs::is(dp->Redact(ctx::background(), "Jane").error(), dataprotection::ErrUnavailable));
  EXPECT_TRUE((*a)->Close().has_value());
  // Closed with the application: nothing new starts.
  EXPECT_EQ(dp->Status().State, "failed");
  EXPECT_FALSE(dp->Prepare().second);
}

TEST(Application, ManagedPolicyIsLaidOverTheSettingsRow) {
  TempDir dir;
  {
    auto st = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
    ASSERT_TRUE(st.has_value());
    domain::SettingsOverride row;
    row.UsageRetentionDays = 7;
    ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), row).has_value());
    for (auto [id, days] : {std::pair{"ten-days", 10}, std::pair{"forty-days", 40}}) {
      domain::UsageEvent e;
      e.ID = id;
      e.Endpoint = "/v1/chat/completions";
      e.CreatedAt = timex::now() - std::chrono::hours(24 * days);
      ASSERT_TRUE(telemetrystore::PutUsageEvent(*st, ctx::background(), e).has_value());
    }
    (void)st->Close();
  }
  managedsettings::VerifiedPolicy policy;
  policy.Payload.Policy.Enforced.UsageRetentionDays = 30;
  policy.NotBefore = timex::now() - 1h;
  policy.IssuedAt = policy.NotBefore;
  policy.ExpiresAt = timex::now() + 24h;
  config::Config cfg = test_config(dir);
  cfg.ManagedSettings = std::make_shared<managedsettings::Installation>(
      dir.file("managed-settings-policy.json"), nullptr, managedsettings::NewManager(policy, ""));
  auto a = App::New(ctx::background(), cfg);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto effective = (*a)->state()->GetSettingsOverride(ctx::background());
  ASSERT_TRUE(effective.has_value() && effective->has_value());
  EXPECT_EQ((*effective)->UsageRetentionDays, 30);
  // The row itself keeps the local choice.
  auto local = (*a)->state()->GetLocalSettingsOverride(ctx::background());
  ASSERT_TRUE(local.has_value() && local->has_value());
  EXPECT_EQ((*local)->UsageRetentionDays, 7);
  // The pruner keeps usage for the enforced 30 days, not the row's 7.
  std::vector<std::string> left;
  for (int i = 0; i < 200; i++) {
    left.clear();
    auto st = (*a)->state()->db().query(ctx::background(), "SELECT id FROM usage_events ORDER BY id", {},
                                        [&](store::sqlite::Row& row) -> errs::Status {
                                          std::string id;
                                          if (auto scanned = row.scan(id); !scanned) return scanned;
                                          left.push_back(id);
                                          return {};
                                        });
    ASSERT_TRUE(st.has_value());
    if (left.size() == 1) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(left, std::vector<std::string>{"ten-days"});
  // The API reaches the same wiring: adapters, the action queue and its own
  // telemetry writers.
  EXPECT_FALSE((*a)->inference()->config().Adapters.empty());
  EXPECT_NE((*a)->api()->actionQueue(), nullptr);
  EXPECT_NE((*a)->api()->usageRecorder(), nullptr);
  EXPECT_NE((*a)->inference()->config().ServiceStarts, nullptr);
  EXPECT_TRUE((*a)->Close().has_value());
}

TEST(Application, CloseRemembersRunningManagedRuntimes) {
  TempDir dir;
  {
    auto st = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->PutService(ctx::background(), service("ollama", "running", true, true)).has_value());
    ASSERT_TRUE(st->PutService(ctx::background(), service("llamacpp", "running", false, true)).has_value());
    (void)st->Close();
  }
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The start brings back the enabled runtime that was running: one start job.
  auto jobs = (*a)->state()->ListJobs(ctx::background());
  ASSERT_TRUE(jobs.has_value());
  std::vector<std::string> restored;
  for (const auto& j : *jobs) {
    if (j.Kind == "runtime.start" && j.Metadata.contains("restored")) {
      restored.emplace_back(j.Metadata.at("serviceId").as_string());
    }
  }
  EXPECT_EQ(restored, std::vector<std::string>{"ollama"});
  (*a)->BeginShutdown();
  EXPECT_TRUE((*a)->Close().has_value());

  auto st = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
  ASSERT_TRUE(st.has_value());
  auto ollama = st->FindService(ctx::background(), "ollama");
  ASSERT_TRUE(ollama.has_value() && ollama->has_value());
  EXPECT_EQ((*ollama)->State, "running");
  EXPECT_FALSE((*ollama)->Metadata.contains("pid"));
  EXPECT_EQ((*ollama)->Metadata.at("managedBy").as_string(), "quav-halyx");
  auto llamacpp = st->FindService(ctx::background(), "llamacpp");
  ASSERT_TRUE(llamacpp.has_value() && llamacpp->has_value());
  EXPECT_TRUE((*llamacpp)->Metadata.contains("pid"));
  EXPECT_FALSE((*llamacpp)->Metadata.contains("managedBy"));
  (void)st->Close();
}

TEST(Application, InterruptedRuntimeInstallsRunAgainAtStart) {
  TempDir dir;
  auto c = ctx::background();
  {
    auto st = store::SQLiteStore::OpenSQLite(c, dir.file("halyx.db"));
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->PutService(c, service("llamacpp", "stopped", false, true)).has_value());
    for (auto [id, resumes] : {std::pair{"job-resume", 0}, std::pair{"job-spent", 3}}) {
      domain::Job job{id, "runtime.install", "running", 40,
                      boost::json::object{{"serviceId", "llamacpp"}, {"action", "install"}, {"restartResumes", resumes}}};
      ASSERT_TRUE(st->PutJob(c, job).has_value());
    }
    (void)st->Close();
  }
  config::Config cfg = test_config(dir);
  cfg.RuntimeInstallPolicy = "disabled";
  auto a = App::New(c, cfg);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The resumed install runs on the runner's own task: wait for its job to end.
  auto [wc, cancel] = ctx::with_timeout(c, 20s);
  ctx::CancelGuard guard(cancel);
  for (;;) {
    auto job = (*a)->state()->FindJob(c, "job-resume");
    ASSERT_TRUE(job.has_value() && job->has_value());
    if ((*job)->State == "failed" || (*job)->State == "succeeded") break;
    ASSERT_FALSE(wc.wait_for(10ms)) << "the resumed install did not end";
  }
  ASSERT_TRUE((*a)->Close().has_value());

  auto st = store::SQLiteStore::OpenSQLite(c, dir.file("halyx.db"));
  ASSERT_TRUE(st.has_value());
  // Run again: the policy refuses the install, which only the install action says.
  auto resumed = st->FindJob(c, "job-resume");
  ASSERT_TRUE(resumed.has_value() && resumed->has_value());
  EXPECT_EQ((*resumed)->Metadata.at("restartResumes"), 1);
  EXPECT_EQ((*resumed)->State, "failed");
  EXPECT_EQ((*resumed)->Metadata.at("errorCode"), "RUNTIME_ACTION_UNSUPPORTED");
  auto spent = st->FindJob(c, "job-spent");
  ASSERT_TRUE(spent.has_value() && spent->has_value());
  EXPECT_EQ((*spent)->State, "failed");
  EXPECT_EQ((*spent)->Metadata.at("errorCode"), "JOB_INTERRUPTED");
  (void)st->Close();
}

// One request to the API with the service token; the recorded reply.
std::unique_ptr<http::RecordingWriter> api_call(const http::Handler& h, const std::string& method,
                                                const std::string& path, const std::string& body = "") {
  auto w = std::make_unique<http::RecordingWriter>();
  http::Request r = http::RequestBuilder(method, path)
                        .header("Authorization", "Bearer service-secret")
                        .header("Content-Type", "application/json")
                        .remote_addr("127.0.0.1:5000")
                        .body(body)
                        .build();
  h(*w, r);
  return w;
}

TEST(Application, ProviderChecksReachTheProvider) {
  TempDir dir;
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // A provider on a loopback port nobody listens on.
  const int port = halyx::testing::unused_loopback_port();
  domain::Provider p;
  p.ID = "local-ollama";
  p.Name = "Local Ollama";
  p.Kind = "ollama";
  p.Enabled = true;
  p.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE((*a)->state()->PutProvider(ctx::background(), p).has_value());

  auto checked = api_call((*a)->Handler(), "POST", "/v1/providers/local-ollama/actions", R"({"action":"check"})");
  ASSERT_EQ(checked->code(), 200) << checked->body();
  auto reply = jsonx::parse(checked->body());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->at("providerId").as_string(), "local-ollama");
  EXPECT_EQ(reply->at("status").as_string(), "unreachable");
  EXPECT_TRUE((*a)->Close().has_value());
}

TEST(Application, ControlRoutesReachRuntimeSupervision) {
  // The runner takes the accepted install, and the install policy picks its
  // installer: found on the search path (nothing is there) or refused.
  struct Case {
    std::string policy;
    std::string errorCode;
    std::string updateStatus;
  };
  const Case cases[] = {{"path", "RUNTIME_EXECUTABLE_NOT_FOUND", "external"},
                        {"disabled", "RUNTIME_ACTION_UNSUPPORTED", "disabled"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.policy);
    TempDir dir;
    config::Config cfg = test_config(dir);
    cfg.RuntimeInstallPolicy = tc.policy;
    auto a = App::New(ctx::background(), cfg);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    http::Handler h = (*a)->Handler();
    auto call = [&](std::string method, std::string path, std::string body = "") {
      return api_call(h, method, path, body);
    };

    auto list = call("GET", "/v1/services");
    ASSERT_EQ(list->code(), 200) << list->body();
    auto listed = jsonx::parse(list->body());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->at("data").as_array().at(0).at("id").as_string(), "ollama");
    // The update answer comes from the checker of the policy.
    auto update = call("GET", "/v1/services/ollama/update?refresh=1");
    ASSERT_EQ(update->code(), 200) << update->body();
    auto summary = jsonx::parse(update->body());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->at("status").as_string(), tc.updateStatus);
    EXPECT_EQ(summary->at("source").as_string(), tc.policy);

    auto accepted = call("POST", "/v1/services/ollama/actions", R"({"action":"install"})");
    ASSERT_EQ(accepted->code(), 202) << accepted->body();
    auto job = jsonx::parse(accepted->body());
    ASSERT_TRUE(job.has_value());
    std::string id(job->at("id").as_string());
    std::optional<domain::Job> done;
    for (int i = 0; i < 200; i++) {
      auto got = (*a)->state()->FindJob(ctx::background(), id);
      ASSERT_TRUE(got.has_value() && got->has_value());
      if ((*got)->State == "failed" || (*got)->State == "succeeded") {
        done = **got;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(done.has_value()) << "the install job never ended";
    EXPECT_EQ(done->State, "failed");
    EXPECT_EQ(done->Metadata.at("errorCode").as_string(), tc.errorCode);

    (*a)->BeginShutdown();
    EXPECT_TRUE((*a)->Close().has_value());
  }
}

TEST(Application, ServiceVersionsAndDiagnosticsFromTheRuntimeDirectory) {
  TempDir dir;
  config::Config cfg = test_config(dir);
  namespace fs = std::filesystem;
  for (std::string v : {"0.9.0", "0.10.0"}) fs::create_directories(cfg.RuntimeDir + "/ollama/" + v);
  {
    std::ofstream meta(cfg.RuntimeDir + "/ollama/0.10.0/.quav-halyx-runtime.json");
    meta << R"({"serviceId":"ollama","strategy":"managed","executable":"ollama","runtimeVersion":"0.10.0",)"
         << R"("releaseVersion":"v0.10.0","backend":"cpu","executablePath":"bin/ollama","lastAction":"install",)"
         << R"("promotedAt":"2026-01-02T03:04:05Z"})" << "\n";
  }
  // A runtime whose directory leads elsewhere is never listed.
  fs::create_directories(dir.file("elsewhere/0.1.0"));
  fs::create_symlink(dir.file("elsewhere"), cfg.RuntimeDir + "/llamacpp");

  auto a = App::New(ctx::background(), cfg);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  domain::Service s;
  s.ID = "ollama";
  s.Name = "quav-halyx-ollama";
  s.Kind = "ollama";
  s.State = "stopped";
  s.Managed = true;
  s.Enabled = true;
  s.Metadata = boost::json::object{{"managedBy", "quav-halyx"},
                                   {"pid", 4242},
                                   {"runtimeInstall", boost::json::object{{"strategy", "managed"},
                                                                          {"executable", "ollama"},
                                                                          {"runtimeVersion", "0.10.0"},
                                                                          {"executablePath", "/abs/bin/ollama"},
                                                                          {"lastAction", "install"},
                                                                          {"updatedAt", "2026-01-02T03:04:05Z"}}}};
  ASSERT_TRUE((*a)->state()->PutService(ctx::background(), s).has_value());
  http::Handler h = (*a)->Handler();

  auto versions = api_call(h, "GET", "/v1/services/ollama/versions", "");
  ASSERT_EQ(versions->code(), 200) << versions->body();
  EXPECT_EQ(versions->body(),
            R"({"data":[{"serviceId":"ollama","runtimeVersion":"0.10.0","releaseVersion":"v0.10.0","backend":"cpu",)"
            R"("active":true},{"serviceId":"ollama","runtimeVersion":"0.9.0","active":false}]})"
            "\n");

  auto refused = api_call(h, "GET", "/v1/services/llamacpp/versions", "");
  EXPECT_EQ(refused->code(), 500);
  EXPECT_NE(refused->body().find("RUNTIME_INVENTORY_UNAVAILABLE"), std::string::npos) << refused->body();

  auto diagnostics = api_call(h, "GET", "/v1/services/ollama/diagnostics", "");
  ASSERT_EQ(diagnostics->code(), 200) << diagnostics->body();
  auto doc = jsonx::parse(diagnostics->body());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->at("managedVersions").as_array().size(), 2u);
  EXPECT_TRUE(doc->at("managedVersions").as_array().at(0).at("active").as_bool());
  // An absolute executable path is not shown.
  EXPECT_FALSE(doc->at("runtimeInstall").as_object().contains("executablePath"));
  EXPECT_EQ(doc->at("runtimeInstall").at("runtimeVersion").as_string(), "0.10.0");

  auto one = api_call(h, "GET", "/v1/services/ollama", "");
  ASSERT_EQ(one->code(), 200) << one->body();
  auto record = jsonx::parse(one->body());
  ASSERT_TRUE(record.has_value());
  const auto& meta = record->at("metadata").as_object();
  EXPECT_FALSE(meta.contains("pid"));
  EXPECT_EQ(meta.at("managedBy").as_string(), "quav-halyx");
  EXPECT_EQ(meta.at("runtimeInstall").at("runtimeVersion").as_string(), "0.10.0");

  (*a)->BeginShutdown();
  EXPECT_TRUE((*a)->Close().has_value());
}

// The models API and the inference road share the service's one router: a
// model written over the API is listed with its alias, and a request naming
// the alias resolves to the model's provider.
TEST(Application, ModelsWrittenOverTheAPIResolveOnTheInferenceRoad) {
  TempDir dir;
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  http::Handler h = (*a)->Handler();
  // A provider on a loopback port nobody listens on.
  const int port = halyx::testing::unused_loopback_port();
  auto provider = api_call(h, "PUT", "/v1/providers/work-openai",
                           R"({"name":"Work","kind":"openai","baseUrl":"http://127.0.0.1:)" +
                               std::to_string(port) + R"(/v1","credential":"sk-test-1"})");
  ASSERT_EQ(provider->code(), 201) << provider->body();
  auto model = api_call(h, "PUT", "/v1/models/work-openai/gpt-test",
                        R"({"providerId":"work-openai","name":"GPT test",)"
                        R"("endpointFamilies":["openai.chat_completions"],"aliases":["fast"]})");
  ASSERT_EQ(model->code(), 201) << model->body();

  auto listed = api_call(h, "GET", "/v1/models");
  ASSERT_EQ(listed->code(), 200) << listed->body();
  auto doc = jsonx::parse(listed->body());
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> ids;
  for (const auto& item : doc->at("data").as_array()) ids.emplace_back(item.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"work-openai/gpt-test", "fast"}));

  auto viaAlias = api_call(h, "POST", "/v1/chat/completions",
                           R"({"model":"fast","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(viaAlias->code(), 502) << viaAlias->body();
  EXPECT_NE(viaAlias->body().find("PROVIDER_REQUEST_FAILED"), std::string::npos) << viaAlias->body();
  auto unknown = api_call(h, "POST", "/v1/chat/completions",
                          R"({"model":"nope","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(unknown->code(), 404) << unknown->body();
  EXPECT_TRUE((*a)->Close().has_value());
}

std::vector<std::string> listed_ids(const http::RecordingWriter& w) {
  std::vector<std::string> ids;
  auto doc = jsonx::parse(w.body());
  if (!doc || !doc->is_object() || !doc->as_object().contains("data")) return ids;
  for (const auto& item : doc->at("data").as_array()) ids.emplace_back(item.at("id").as_string());
  return ids;
}

// A provider added over the API lists the models its upstream offers, once
// per cache lifetime; a record a sync made stays while the upstream lists it.
TEST(Application, ProviderModelsAppearByThemselves) {
  TempDir dir;
  halyx::testing::FakeModelList upstream;
  ASSERT_FALSE(upstream.base_url().empty()) << upstream.error().message();
  upstream.route("/v1/models", halyx::testing::ModelListRoute{.count = 2});
  upstream.route("/v2/models", halyx::testing::ModelListRoute{.count = 1});
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  http::Handler h = (*a)->Handler();
  auto put = [&](const std::string& path) {
    return api_call(h, "PUT", "/v1/providers/up",
                    R"({"name":"Up","kind":"openai","baseUrl":")" + upstream.base_url() + path +
                        R"(","credential":"sk-upstream-key"})");
  };
  auto created = put("/v1");
  ASSERT_EQ(created->code(), 201) << created->body();
  // A record an earlier sync of this provider saved.
  domain::Model synced;
  synced.ID = "up/model-1";
  synced.ProviderID = "up";
  synced.Name = "model-1";
  synced.EndpointFamilies = {"openai.chat_completions"};
  synced.Metadata = boost::json::object{{"managedBy", "quav-halyx"}, {"providerId", "up"}, {"providerKind", "openai"},
                                        {"providerSync", true}, {"upstreamModelId", "model-1"}};
  ASSERT_TRUE((*a)->state()->PutModel(ctx::background(), synced).has_value());

  auto first = api_call(h, "GET", "/v1/models");
  ASSERT_EQ(first->code(), 200) << first->body();
  EXPECT_EQ(listed_ids(*first), (std::vector<std::string>{"up/model-0", "up/model-1"})) << first->body();
  auto second = api_call(h, "GET", "/v1/control/models?include_discovered=true");
  ASSERT_EQ(second->code(), 200) << second->body();
  EXPECT_NE(second->body().find(R"("up/model-0")"), std::string::npos) << second->body();
  EXPECT_EQ(api_call(h, "GET", "/v1/models/up/model-1")->code(), 200);
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /v1/models");
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer sk-upstream-key");
  EXPECT_EQ(first->body().find("sk-upstream-key"), std::string::npos);

  // The upstream stops listing the synced model: it goes from the list.
  auto moved = put("/v2");
  ASSERT_EQ(moved->code(), 200) << moved->body();
  EXPECT_EQ(listed_ids(*api_call(h, "GET", "/v1/models")), (std::vector<std::string>{"up/model-0"}));
  EXPECT_EQ(api_call(h, "GET", "/v1/models/up/model-1")->code(), 404);
  EXPECT_TRUE((*a)->Close().has_value());
}

TEST(Application, SmartRoutesAskTheRouterModelAndRulesReadTheCallersUse) {
  TempDir dir;
  ctx::Context c = ctx::background();
  // The records are in place before the service starts looking for its router.
  auto opened = store::SQLiteStore::OpenSQLite(c, test_config(dir).DatabasePath);
  ASSERT_TRUE(opened.has_value());
  auto st = std::make_shared<store::SQLiteStore>(std::move(*opened));

  // A JSON reply of a fake runtime, and a local runtime's provider there.
  auto json_reply = [](std::string body) {
    halyx::testing::CannedReply r;
    r.header.set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  };
  auto put_provider = [&](std::string id, std::string base_url) {
    domain::Provider p;
    p.ID = p.Kind = std::move(id);
    p.BaseURL = std::move(base_url);
    p.Enabled = true;
    return st->PutProvider(c, p).has_value();
  };
  auto local_model = [](std::string id, std::string provider) {
    domain::Model m;
    m.ID = m.Name = std::move(id);
    m.ProviderID = std::move(provider);
    m.IsLocal = true;
    m.EndpointFamilies = {"openai.chat_completions"};
    return m;
  };

  // The router model, served by a llama.cpp runtime on a loopback port.
  halyx::testing::FakeProvider router;
  router.reply(json_reply(R"({"choices":[{"message":{"role":"assistant","content":"{\"route\":\"route_2\"}"}}]})"));
  ASSERT_TRUE(put_provider("llamacpp", router.base_url()));
  domain::Service service;
  service.ID = service.Kind = "llamacpp";
  service.State = "running";
  service.Enabled = true;
  ASSERT_TRUE(st->PutService(c, service));
  domain::Model routerModel = local_model("llamacpp/smart-route-arch-router-q4_k_m.gguf", "llamacpp");
  routerModel.Hidden = true;
  routerModel.Metadata = {{"serviceId", "llamacpp"}, {"managedBy", "quav-halyx"},
                          {"upstreamModelId", "Arch-Router-1.5B-Q4_K_M.gguf"}};
  ASSERT_TRUE(st->PutModel(c, routerModel));

  // The lanes' models on another runtime.
  halyx::testing::FakeProvider lanes;
  lanes.reply(json_reply(
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":7,)"
      R"("total_tokens":12}})"));
  ASSERT_TRUE(put_provider("ollama", lanes.base_url()));
  for (std::string id : {"ollama/fast", "ollama/smart", "ollama/cheap"}) {
    ASSERT_TRUE(st->PutModel(c, local_model(id, "ollama")));
  }
  domain::RoutePack pack;
  pack.ID = "coding";
  pack.Slug = "coding";
  pack.Name = "Coding";
  pack.Enabled = true;
  pack.FallbackModelID = "ollama/fast";
  pack.Routes = {{"quick", "Quick", "Short factual answers", "ollama/fast", std::nullopt},
                 {"deep", "Deep", "Hard programming problems", "ollama/smart", std::nullopt}};
  domain::RoutePackRule heavy;
  heavy.ID = "heavy-user";
  heavy.Name = "Heavy user";
  heavy.When = {{"caller.dailyTokens", "gte", {domain::RouteRuleValueNumber, 10, "", {}, false}}};
  heavy.Then.Target = "ollama/cheap";
  pack.Rules = {heavy};
  ASSERT_TRUE(st->PutRoutePack(c, pack));
  ASSERT_TRUE(st->Close().has_value());

  auto a = App::New(c, test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  http::Handler h = (*a)->Handler();
  const std::string body = R"({"model":"@route/coding","messages":[{"role":"user","content":"Fix this race"}]})";
  auto first = api_call(h, "POST", "/v1/chat/completions", body);
  ASSERT_EQ(first->code(), 200) << first->body();
  EXPECT_EQ(first->header().get("X-Quav-Halyx-Route-Lane"), "deep");
  EXPECT_EQ(first->header().get("X-Quav-Halyx-Resolved-Model"), "ollama/smart");
  EXPECT_EQ(first->header().get("X-Quav-Halyx-Route-Fallback"), "false");
  size_t asked = 0;
  for (const auto& r : router.requests()) asked += r.body.find("Hard programming problems") != std::string::npos;
  EXPECT_EQ(asked, 1u);

  // The first answer's 12 tokens count for the caller today: the rule now sends it elsewhere.
  auto second = api_call(h, "POST", "/v1/chat/completions", body);
  ASSERT_EQ(second->code(), 200) << second->body();
  EXPECT_EQ(second->header().get("X-Quav-Halyx-Route-Rule"), "heavy-user");
  EXPECT_EQ(second->header().get("X-Quav-Halyx-Resolved-Model"), "ollama/cheap");
  EXPECT_TRUE((*a)->Close().has_value());
}

TEST(Application, ServesTheMCPEndpoint) {
  TempDir dir;
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto h = (*a)->Handler();
  auto init = api_call(h, "POST", "/mcp",
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_EQ(init->code(), 200) << init->body();
  EXPECT_NE(init->body().find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << init->body();
  EXPECT_TRUE(init->sent_header().get("Mcp-Session-Id").starts_with("hlx_req_"));
  auto extra = api_call(h, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":true})");
  EXPECT_EQ(extra->code(), 400);
  EXPECT_NE(extra->body().find(R"("code":-32700)"), std::string::npos);
  EXPECT_EQ(api_call(h, "GET", "/mcp")->sent_header().get("Allow"), "POST, DELETE");
  EXPECT_EQ(api_call(h, "DELETE", "/mcp")->code(), 204);

  // The environment token is granted no tool: it is told how to get one.
  domain::ToolIntegration local;
  local.ID = "local";
  local.Name = "Local";
  local.Transport = "stdio";
  local.Command = "/bin/true";
  local.Enabled = true;
  local.CreatedAt = local.UpdatedAt = timex::now();
  ASSERT_TRUE((*a)->features().ToolGateway->PutToolIntegration(ctx::background(), local).has_value());
  auto list = api_call(h, "POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(list->code(), 200) << list->body();
  EXPECT_NE(list->body().find(R"("notice":"Environment tokens cannot be granted tool access.)"), std::string::npos)
      << list->body();

  // Tool profiles are served; once shut-down begins a tool-list stream
  // completes as soon as it is acknowledged.
  auto profile = api_call(h, "POST", "/v1/tool-profiles", R"({"name":"Research","toolAccess":[]})");
  ASSERT_EQ(profile->code(), 201) << profile->body();
  EXPECT_NE(profile->body().find(R"("id":"tpf_)"), std::string::npos) << profile->body();
  (*a)->BeginShutdown();
  auto listen = api_call(
      h, "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":5,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true}}})");
  ASSERT_EQ(listen->code(), 200) << listen->body();
  EXPECT_NE(listen->body().find("notifications/subscriptions/acknowledged"), std::string::npos) << listen->body();
  EXPECT_NE(listen->body().find(R"({"id":5,"jsonrpc":"2.0","result":)"), std::string::npos) << listen->body();
  EXPECT_TRUE((*a)->Close().has_value());
}


}  // namespace
}  // namespace halyx::app
