#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/controlapi/control_api.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/runtimeadminapi/runtime_admin_api.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/toolstore/toolstore.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::runtimeadminapi {
namespace {

using namespace httpapi::testing;
using halyx::testing::wait_for_file;
namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kToken = "runtime-admin-secret";

// The update feed as the tests want it to answer.
class fakeUpdater : public RuntimeUpdater {
 public:
  std::pair<selfupdate::Status, errs::Error> Check(const ctx::Context&) override {
    checks++;
    return {status, check_err};
  }
  errs::Result<std::string> Apply(const ctx::Context&) override {
    applies++;
    if (apply_err) return errs::fail(apply_err);
    return status.LatestVersion;
  }
  selfupdate::Status status;
  errs::Error check_err;
  errs::Error apply_err;
  int checks = 0;
  int applies = 0;
};

// A vault over memory whose reads fail for one reference.
class faultyVault : public credentials::Vault {
 public:
  errs::Result<credentials::Secret> Resolve(const ctx::Context& c, const credentials::Ref& ref) override {
    reads++;
    if (ref == failing) return errs::fail("keychain locked");
    return inner->Resolve(c, ref);
  }
  errs::Status Store(const ctx::Context& c, const credentials::Ref& ref, const credentials::Secret& s) override {
    return inner->Store(c, ref, s);
  }
  errs::Status Delete(const ctx::Context& c, const credentials::Ref& ref) override { return inner->Delete(c, ref); }
  std::shared_ptr<credentials::Vault> inner = credentials::NewMemoryVault();
  std::string failing;
  int reads = 0;
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RuntimeAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    ::setenv("FAKE_SETUP_RECORD_DIR", dir.path().c_str(), 1);
    for (const char* v : {"FAKE_SETUP_STDERR", "FAKE_SETUP_SLEEP", "FAKE_SETUP_EXIT"}) ::unsetenv(v);
    // <dir>/versions/1.0.0/quav-halyx with the fake setup program beside it.
    fs::path version_dir = fs::path(dir.path()) / "versions" / "1.0.0";
    fs::create_directories(version_dir);
    std::ofstream(version_dir / "quav-halyx") << "#!/bin/sh\n";
    const char* src = std::getenv("HALYX_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "HALYX_SOURCE_DIR must name the source tree (ctest sets it)";
    fs::copy_file(fs::path(src) / "testing/fakesetup/quav-halyx-setup", version_dir / "quav-halyx-setup");
    executable = (version_dir / "quav-halyx").string();
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    for (const char* v : {"FAKE_SETUP_RECORD_DIR", "FAKE_SETUP_STDERR", "FAKE_SETUP_SLEEP", "FAKE_SETUP_EXIT"})
      ::unsetenv(v);
  }

  void start(RuntimeAdminDeps deps) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw);
    if (!deps.Store) deps.Store = raw;
    if (!deps.Vault) deps.Vault = vault;
    if (!deps.Clock) deps.Clock = clock;
    api = std::make_shared<RuntimeAdminAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("runtime-admin", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  Reply post(const std::string& target, const std::string& body = "") {
    return live->send("POST", target, {{"Authorization", "Bearer " + kToken}}, body);
  }
  Reply get(const std::string& target) { return live->send("GET", target, {{"Authorization", "Bearer " + kToken}}); }

  void add_provider(const std::string& id, const std::string& ref) {
    domain::Provider p;
    p.ID = id;
    p.Name = id;
    p.Kind = "openai";
    p.BaseURL = "https://api.example.com/v1";
    p.CredentialRef = ref;
    ASSERT_TRUE(raw->PutProvider(ctx::background(), p));
  }

  TempDir dir;
  std::string executable;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<faultyVault> vault = std::make_shared<faultyVault>();
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::now());
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<RuntimeAdminAPI> api;
  std::unique_ptr<LiveServer> live;
};

TEST_F(RuntimeAdmin, DecommissionHandsSortedReferencesToTheSetupProgram) {
  add_provider("zeta", "credential://zeta/default");
  add_provider("alpha", "credential://alpha/default");
  add_provider("alpha-copy", "credential://alpha/default");
  add_provider("no-key", "");
  // A tool integration with its own key and a token's sign-in to it.
  domain::ToolIntegration tool;
  tool.ID = "docs";
  tool.Name = "Docs";
  tool.Transport = "streamable_http";
  tool.URL = "https://tools.example/mcp";
  tool.AuthMode = "per_token";
  tool.CredentialRef = "credential://tool-integration/docs";
  tool.CreatedAt = tool.UpdatedAt = timex::now();
  auto tools = std::make_shared<toolstore::SQLiteToolStore>(*raw);
  ASSERT_TRUE(tools->PutToolIntegration(ctx::background(), tool));
  domain::ToolTokenSignIn sign_in{"docs", "tok-1", "credential://tool-integration/docs/token/tok-1/oauth",
                                  timex::now(), timex::now()};
  ASSERT_TRUE(tools->PutToolTokenSignIn(ctx::background(), sign_in));
  RuntimeAdminDeps deps;
  deps.Tools = tools;
  deps.Decommissioner = NewDecommissioner(selfupdate::NewDecommissionerFor(executable));
  start(std::move(deps));

  auto reply = post("/v1/runtime/decommission", R"({"confirmation":"REMOVE","removeModels":true})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.body, R"({"object":"quav.halyx.runtime_decommission","removing":true,"removeModels":true})" "\n");

  fs::path record = fs::path(dir.path()) / "decommission.args";
  ASSERT_TRUE(wait_for_file(record));
  auto args = lines_of(record);
  ASSERT_GT(args.size(), 4u);
  args.erase(args.begin());  // the staged copy's own path
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"--decommission", "--self-remove", "--remove-models"}));
  std::vector<std::string> refs;
  for (size_t i = 3; i + 1 < args.size(); i += 2) {
    EXPECT_EQ(args[i], "--credential-ref");
    refs.push_back(args[i + 1]);
  }
  auto want = credentials::ManagedFixedRefs();
  want.push_back("credential://alpha/default");
  want.push_back("credential://zeta/default");
  want.push_back("credential://tool-integration/docs");
  want.push_back("credential://tool-integration/docs/token/tok-1/oauth");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(refs, want);
  EXPECT_EQ(refs.size(), 17u);
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "preflight-decommission.args"));

  // Within 30 s of the start every further attempt is refused; after that a
  // new one may run.
  auto again = post("/v1/runtime/decommission", R"({"confirmation":"REMOVE","removeModels":false})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().at("error").at("message"), "Quav Halyx is already being erased.");
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(post("/v1/runtime/decommission", R"({"confirmation":"REMOVE","removeModels":false})").status, 202);
}

TEST_F(RuntimeAdmin, DecommissionRefusalsAndFailuresClearTheGuard) {
  RuntimeAdminDeps deps;
  deps.Decommissioner = NewDecommissioner(selfupdate::NewDecommissionerFor(executable));
  start(std::move(deps));
  struct Case {
    std::string body;
    std::string message;
    std::string field;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"confirmation":"remove","removeModels":false})", "Type REMOVE to continue.", "confirmation"},
           {R"({"confirmation":"REMOVE"})", "Choose whether downloaded models should be removed.", "removeModels"},
           {R"({"confirmation":"REMOVE","removeModels":null})", "Choose whether downloaded models should be removed.",
            "removeModels"},
           {R"({"confirmation":"REMOVE","removeModels":true,"force":true})", "The decommission request is invalid.",
            ""},
           {R"({"confirmation":"REMOVE","removeModels":true} {})", "The decommission request is invalid.", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto reply = post("/v1/runtime/decommission", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json().at("error").at("message"), c.message.c_str());
    if (!c.field.empty()) EXPECT_EQ(reply.json().at("error").at("details").at("field"), c.field.c_str());
  }

  // The preflight refuses: 409 with the code; nothing was started.
  ::setenv("FAKE_SETUP_EXIT", "1", 1);
  ::setenv("FAKE_SETUP_STDERR", "setup: SETUP_DECOMMISSION_PATH_UNSAFE: bundle replaced", 1);
  auto refused = post("/v1/runtime/decommission", R"({"confirmation":"REMOVE","removeModels":false})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json().at("error").at("message"),
            "Part of this installation was replaced after setup, so Quav Halyx will not delete it.");
  EXPECT_EQ(refused.json().at("error").at("details").at("reason"), "SETUP_DECOMMISSION_PATH_UNSAFE");
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "decommission.args"));

  // A vault that cannot read an entry stops it before the setup program runs,
  // and leaves every secret in place.
  ::unsetenv("FAKE_SETUP_EXIT");
  ::unsetenv("FAKE_SETUP_STDERR");
  ASSERT_TRUE(vault->Store(ctx::background(), "credential://app/local-token", *credentials::NewSecret("kept")));
  vault->failing = "credential://app/local-token";
  auto locked = post("/v1/runtime/decommission", R"({"confirmation":"REMOVE","removeModels":false})");
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(locked.json().at("error").at("message"), "Saved access could not be prepared for removal.");
  EXPECT_EQ(locked.body.find("keychain"), std::string::npos);
  vault->failing.clear();
  EXPECT_EQ(vault->Resolve(ctx::background(), "credential://app/local-token")->Value(), "kept");

  // The guard was cleared after each failure: an attempt now goes ahead.
  EXPECT_EQ(post("/v1/runtime/decommission", R"({"confirmation":"REMOVE","removeModels":false})").status, 202);
}

TEST_F(RuntimeAdmin, DecommissionWithoutSetupProgram) {
  RuntimeAdminDeps deps;
  deps.Decommissioner = NewDecommissioner(selfupdate::NewDecommissionerFor(""));
  start(std::move(deps));
  auto reply = post("/v1/runtime/decommission", R"({"confirmation":"REMOVE","removeModels":false})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json().at("error").at("message"), "This installation cannot remove itself.");
}

TEST_F(RuntimeAdmin, UpdateErrorsAndTheSafeStop) {
  auto updater = std::make_shared<fakeUpdater>();
  int stops = 0;
  errs::Error stop_err;
  RuntimeAdminDeps deps;
  deps.Updater = updater;
  deps.Restarter = NewRestarter(selfupdate::NewRestarterFor(executable, [](std::string_view) { return ""; }));
  deps.StopModelsForUpdate = [&](const http::Request&) -> errs::Status {
    stops++;
    if (stop_err) return errs::fail(stop_err);
    return {};
  };
  start(std::move(deps));

  // Without a feed even GET answers 503.
  updater->check_err = selfupdate::ErrNotConfigured;
  auto unconfigured = get("/v1/runtime/update");
  EXPECT_EQ(unconfigured.status, 503);
  EXPECT_EQ(unconfigured.json().at("error").at("message"), "This runtime build cannot update itself.");

  updater->check_err = {};
  updater->status = {.Object = "quav.halyx.runtime_update", .Configured = true, .Channel = "stable",
                     .CurrentVersion = "1.0.0", .UpdateAvailable = false};
  EXPECT_EQ(get("/v1/runtime/update").body,
            R"({"object":"quav.halyx.runtime_update","configured":true,"channel":"stable",)"
            R"("currentVersion":"1.0.0","updateAvailable":false})" "\n");
  auto latest = post("/v1/runtime/update");
  EXPECT_EQ(latest.status, 409);
  EXPECT_EQ(latest.json().at("error").at("message"), "This runtime already runs the latest release.");
  EXPECT_EQ(stops, 0) << "no worker is stopped when there is nothing to install";

  updater->status.UpdateAvailable = true;
  updater->status.LatestVersion = "1.1.0";
  stop_err = controlapi::errModelWorkersRunning;
  auto busy = post("/v1/runtime/update");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json().at("error").at("code"), "MODEL_WORKERS_RUNNING");
  EXPECT_EQ(updater->applies, 0);

  stop_err = {};
  auto applied = post("/v1/runtime/update");
  EXPECT_EQ(applied.status, 202);
  EXPECT_EQ(applied.body, R"({"object":"quav.halyx.runtime_update_applied","version":"1.1.0","restarting":true})" "\n");

  updater->apply_err = errs::New("archive digest mismatch");
  auto failed = post("/v1/runtime/update");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json().at("error").at("message"), "The runtime update could not be completed.");

  // The restart starts the setup program with its one argument.
  auto restart = post("/v1/runtime/restart");
  EXPECT_EQ(restart.status, 202);
  EXPECT_EQ(restart.body, R"({"object":"quav.halyx.runtime_restart","restarting":true})" "\n");
  ASSERT_TRUE(wait_for_file(fs::path(dir.path()) / "restart-runtime.args"));
  EXPECT_EQ(lines_of(fs::path(dir.path()) / "restart-runtime.args").back(), "--restart-runtime");
}

TEST_F(RuntimeAdmin, RestartWithoutSetupProgram) {
  RuntimeAdminDeps deps;
  deps.Restarter = NewRestarter(selfupdate::Restarter());
  start(std::move(deps));
  auto reply = post("/v1/runtime/restart");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json().at("error").at("message"), "This Runtime cannot restart itself.");
}

}  // namespace
}  // namespace halyx::runtimeadminapi
