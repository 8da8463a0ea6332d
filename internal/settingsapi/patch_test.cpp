#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/settingsapi/fixture_test.h"

namespace halyx::settingsapi {
namespace {

using namespace testing;

TEST(CORSOrigins, Normalisation) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string reason;
  };
  const std::string bad = "origins must be '*' or supported origins without paths, credentials, queries, or fragments";
  for (const auto& c : std::vector<Case>{
           {{"HTTPS://App.Example.COM/", "https://app.example.com"}, {"https://app.example.com"}, ""},
           {{"http://localhost:5173", " tauri://LOCALHOST "}, {"http://localhost:5173", "tauri://localhost"}, ""},
           {{"*", "*"}, {"*"}, ""},
           {{}, {}, ""},
           {{"*", "https://a.example"}, {}, "wildcard origin cannot be combined with explicit origins"},
           {{" "}, {}, "origins must not be empty"},
           {{"tauri://localhost:1420"}, {}, bad},
           {{"https://a.example/app"}, {}, bad},
           {{"https://user@a.example"}, {}, bad},
           {{"https://a.example?x=1"}, {}, bad},
           {{"https://a.example#top"}, {}, bad},
           {{"ftp://a.example"}, {}, bad},
           {{"not an origin"}, {}, bad},
       }) {
    auto [origins, reason] = normalizeCORSAllowedOrigins(c.in);
    EXPECT_EQ(reason, c.reason) << (c.in.empty() ? "" : c.in.front());
    EXPECT_EQ(origins, c.want);
  }
}

TEST(ModelsDirectory, Normalisation) {
  TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_EQ(normalizeSettingsModelsDirectory(" " + dir.path() + "/sub/../ ").first, dir.path());
  struct Case {
    std::string in;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"  ", "models directory must not be empty"},
           {std::string("/tmp/a\0b", 8), "models directory must not contain NUL bytes"},
           {"models", "models directory must be an absolute path"},
           {dir.path() + "/missing", "models directory must exist"},
           {dir.path() + "/file", "models directory must be a directory"},
       }) {
    EXPECT_EQ(normalizeSettingsModelsDirectory(c.in).second, c.reason) << c.in;
  }
}

class SettingsPatch : public SettingsFixture {
 protected:
  Reply patch(const std::string& body) { return call("PATCH", "/v1/settings", body); }
};

TEST_F(SettingsPatch, NetworkExposureWaitsForARestartAndIsAudited) {
  start("127.0.0.1");
  auto reply = patch(R"({"bind":{"networkExposed":true}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::value bind = reply.json().at("bind");
  EXPECT_EQ(bind.at("host"), "127.0.0.1");
  EXPECT_EQ(bind.at("pendingHost"), "0.0.0.0");
  EXPECT_EQ(bind.at("pendingNetworkExposed"), true);
  EXPECT_EQ(bind.at("restartRequired"), true);
  EXPECT_EQ(stored_row()->BindHost, "0.0.0.0");

  auto events = audit_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ResourceType, "settings");
  EXPECT_EQ(events[0].ResourceID, "local");
  EXPECT_EQ(json::serialize(events[0].Metadata),
            R"({"networkExposed":true,"restartRequired":true,"section":"bind"})");
  // The document read afterwards shows the same pending host.
  EXPECT_EQ(call("GET", "/v1/settings").json().at("bind").at("pendingHost"), "0.0.0.0");
}

TEST_F(SettingsPatch, ARefusedSectionWritesNothingAndChangesNoLiveState) {
  start();
  ASSERT_EQ(patch(R"({"cors":{"allowedOrigins":["https://kept.example"]}})").status, 200);
  auto before = stored_row();

  auto reply = patch(R"({"cors":{"allowedOrigins":["https://new.example"]},"usage":{"retentionDays":3651}})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json().at("error").at("message"), "usage.retentionDays must be between 1 and 3650.");
  EXPECT_EQ(reply.json().at("error").at("param"), "usage.retentionDays");
  EXPECT_EQ(stored_row()->CORSAllowedOrigins, before->CORSAllowedOrigins);
  EXPECT_EQ(server->corsAllowedOrigins(), std::vector<std::string>{"https://kept.example"});
  EXPECT_EQ(audit_events().size(), 1u);
  EXPECT_EQ(patch(R"({"usage":{"retentionDays":3650}})").status, 200);
}

TEST_F(SettingsPatch, RefusalsNameTheirField) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string field;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", 400, "INVALID_REQUEST", "settings", ""},
           {R"({"bind":null})", 400, "INVALID_REQUEST", "settings", ""},
           {R"({"bind":{}})", 400, "INVALID_REQUEST", "bind.networkExposed", ""},
           {R"({"bind":{"networkExposed":true,"extra":1}})", 400, "INVALID_JSON", "", ""},
           {R"({"cors":{"allowedOrigins":["*","https://a.example"]}})", 400, "INVALID_REQUEST",
            "cors.allowedOrigins", "wildcard origin cannot be combined with explicit origins"},
           {R"({"runtime":{}})", 400, "INVALID_REQUEST", "runtime", ""},
           {R"({"runtime":{"modelsDirectory":"rel/dir"}})", 400, "INVALID_REQUEST", "runtime.modelsDirectory",
            "models directory must be an absolute path"},
           {R"({"runtime":{"tuning":{}}})", 400, "INVALID_REQUEST", "runtime.tuning",
            "runtime tuning must include ollama, llamacpp, mlx, or queue"},
           {R"({"diagnostics":{}})", 400, "INVALID_REQUEST", "diagnostics", ""},
           {R"({"usage":{}})", 400, "INVALID_REQUEST", "usage", ""},
           {R"({"promptCache":{}})", 400, "INVALID_REQUEST", "promptCache", ""},
           {R"({"gauge":{"retentionDays":0}})", 400, "INVALID_REQUEST", "gauge.retentionDays", ""},
           {R"({"inferenceNetwork":{"traceRetentionDays":31}})", 400, "INVALID_REQUEST",
            "inferenceNetwork.traceRetentionDays", ""},
           {R"({"centralAnalytics":{"monthlyBudgetUsd":-0.01}})", 400, "INVALID_REQUEST",
            "centralAnalytics.monthlyBudgetUsd", ""},
           {R"({"centralAnalytics":{"monthlyBudgetUsd":100000000.5}})", 400, "INVALID_REQUEST",
            "centralAnalytics.monthlyBudgetUsd", ""},
           {R"({"centralAnalytics":{"retentionDays":3651}})", 400, "INVALID_REQUEST",
            "centralAnalytics.retentionDays", ""},
           {R"({"benchmarks":{}})", 400, "INVALID_REQUEST", "benchmarks.sharingEnabled", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto reply = patch(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const json::object err = reply.json().at("error").as_object();
    EXPECT_EQ(err.at("code"), c.code.c_str());
    if (!c.field.empty()) {
      EXPECT_EQ(err.at("param"), c.field.c_str());
      EXPECT_EQ(err.at("details").at("field"), c.field.c_str());
    }
    if (!c.reason.empty()) EXPECT_EQ(err.at("details").at("reason"), c.reason.c_str());
  }
  EXPECT_FALSE(stored_row().has_value());
  EXPECT_TRUE(audit_events().empty());
}

TEST_F(SettingsPatch, LiveSettingsChangeAtOnce) {
  std::string models = dir.path() + "/models";
  ASSERT_EQ(::mkdir(models.c_str(), 0700), 0);
  std::string seen_by_runner;
  SettingsDeps deps;
  deps.ModelCacheDirSetters.push_back([&](std::string_view d) { seen_by_runner = d; });
  start("127.0.0.1", std::move(deps));
  auto apply = [&](const std::string& body) {
    auto reply = patch(body);
    return std::pair<int, std::string>(reply.status, reply.body);
  };

  auto [status, body] = apply(
      R"({"cors":{"allowedOrigins":["HTTPS://App.Example/"]},"runtime":{"modelsDirectory":")" + models +
      R"("},"inferenceNetwork":{"traceRetentionDays":0},"promptCache":{"autoBreakpoints":false}})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(server->corsAllowedOrigins(), std::vector<std::string>{"https://app.example"});
  EXPECT_EQ(server->currentModelCacheDir(), models);
  EXPECT_EQ(seen_by_runner, models);
  auto snap = server->loadGatewaySettingsSnapshot(ctx::background());
  ASSERT_TRUE(snap && snap->found);
  EXPECT_TRUE(snap->settings->PromptCacheAutoBreakpointsDisabled);
  auto doc = json::parse(body);
  EXPECT_EQ(doc.at("runtime").at("modelsDirectory"), models.c_str());
  EXPECT_EQ(doc.at("inferenceNetwork").at("traceRetentionDays"), 0);
  EXPECT_EQ(doc.at("cors").at("enabled"), true);

  // An empty list is a choice too: no origin may call any more.
  std::tie(status, body) = apply(R"({"cors":{"allowedOrigins":[]}})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(server->corsAllowedOrigins().empty());
  EXPECT_EQ(json::parse(body).at("cors").at("enabled"), false);
}

TEST_F(SettingsPatch, TheOrganisationsValuesAreRespected) {
  json::object defaults{{"networkAccess", "LOCAL_NETWORK"}, {"gaugeRetentionDays", 180}};
  json::object enforced{{"usageRetentionDays", 90}, {"gatewayRequestLogging", true}};
  start();
  ASSERT_EQ(call("POST", "/v1/managed-settings/policy", install_body(policy_payload(1, defaults, enforced))).status,
            200);

  struct Case {
    std::string body;
    std::string managed_field;  // "" when accepted
  };
  for (const auto& c : std::vector<Case>{
           {R"({"usage":{"retentionDays":30}})", "usage.retentionDays"},
           {R"({"usage":{"retentionDays":0}})", "usage.retentionDays"},
           {R"({"diagnostics":{"gatewayRequestLoggingEnabled":false}})", "diagnostics.gatewayRequestLoggingEnabled"},
           {R"({"usage":{"retentionDays":90}})", ""},
           {R"({"gauge":{"retentionDays":180}})", ""},
           {R"({"bind":{"networkExposed":true}})", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto reply = patch(c.body);
    if (c.managed_field.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.json().at("error").at("code"), "RESOURCE_IN_USE");
    EXPECT_EQ(reply.json().at("error").at("message"), "This setting is managed by your organization.");
    EXPECT_EQ(reply.json().at("error").at("details").at("field"), c.managed_field.c_str());
  }
  // Choosing the organisation's default clears the local choice, and the
  // document still shows the default through the managed layer.
  auto row = stored_row();
  EXPECT_EQ(row->UsageRetentionDays, 90);
  EXPECT_EQ(row->GaugeRetentionDays, 0);
  EXPECT_EQ(row->BindHost, "");
  auto doc = call("GET", "/v1/settings").json();
  EXPECT_EQ(doc.at("gauge").at("retentionDays"), 180);
  EXPECT_EQ(doc.at("bind").at("pendingHost"), "0.0.0.0");
  EXPECT_EQ(doc.at("management").at("modes").at("usageRetentionDays"), "ENFORCED");
}

TEST_F(SettingsPatch, GPUOffloadCannotChangeWhileLlamaCppRuns) {
  domain::Service svc;
  svc.ID = "llamacpp-local";
  svc.Kind = "llamacpp";
  svc.State = domain::ServiceStateStopped;
  ASSERT_TRUE(raw->PutService(ctx::background(), svc));
  SettingsDeps deps;
  deps.ProbeService = [](const ctx::Context&, const domain::Service& s) {
    domain::Service live = s;
    live.State = domain::ServiceStateRunning;
    return live;
  };
  start("127.0.0.1", std::move(deps));
  // Empty counts as enabled: no change, no check.
  EXPECT_EQ(patch(R"({"runtime":{"tuning":{"llamacpp":{"gpuOffload":"enabled"}}}})").status, 200);
  auto reply = patch(R"({"runtime":{"tuning":{"llamacpp":{"gpuOffload":"disabled"}}}})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json().at("error").at("details").at("serviceId"), "llamacpp-local");
  EXPECT_EQ(stored_row()->RuntimeTuning.LlamaCpp.GPUOffload, "enabled");
}

TEST_F(SettingsPatch, ConcurrentPatchesOfDifferentSectionsAllSurvive) {
  start();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kThreads);
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      std::string body = i % 2 ? R"({"gauge":{"retentionDays":)" + std::to_string(100 + i) + "}}"
                               : R"({"usage":{"retentionDays":)" + std::to_string(200 + i) + "}}";
      statuses[i] = patch(body).status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  auto row = stored_row();
  EXPECT_GT(row->GaugeRetentionDays, 0);
  EXPECT_GT(row->UsageRetentionDays, 0);
  EXPECT_EQ(audit_events().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace halyx::settingsapi
