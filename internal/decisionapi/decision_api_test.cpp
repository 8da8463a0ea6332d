// The decision status and actions over the real store and HTTP server: the
// runtimes' readiness, the options this machine is offered, the listed
// models and the effective one, setup jobs and the default decision model.
#include "internal/decisionapi/decision_api.h"

#include <mutex>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::decisionapi {
namespace {

namespace json = boost::json;
using namespace httpapi::testing;

const std::string kToken = "decision-service-secret";
constexpr int64_t kGiB = 1073741824;

class RecordingModelStarter : public modelsapi::ModelActionStarter {
 public:
  void Start(const modelsapi::ModelActionRequest& request) override {
    std::lock_guard lock(mu);
    started.push_back(request);
  }
  std::mutex mu;
  std::vector<modelsapi::ModelActionRequest> started;
};

class LatestRelease : public controlapi::RuntimeUpdateChecker {
 public:
  explicit LatestRelease(std::string latest) : latest_(std::move(latest)) {}
  errs::Result<json::object> Check(const ctx::Context&, const domain::Service&) override {
    return json::object{{"latestVersion", latest_}};
  }

 private:
  std::string latest_;
};

class DecisionRoutes : public ::testing::Test {
 protected:
  void SetUp() override { st = open_store(dir); }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  void start(int64_t memory = 0, std::shared_ptr<controlapi::RuntimeUpdateChecker> checker = nullptr) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, st);
    Deps deps;
    deps.Store = st;
    deps.TotalMemory = [memory](const ctx::Context&) { return memory; };
    deps.UpdateChecker = std::move(checker);
    deps.ModelStarter = starter;
    api = std::make_shared<DecisionAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("decisions", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}}, body);
  }
  json::object status() {
    auto r = call("GET", "/v1/decision-models/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object();
  }

  void put_service(const std::string& id, const std::string& state, const std::string& version, bool installed = true) {
    domain::Service s;
    s.ID = s.Name = s.Kind = id;
    s.Enabled = true;
    s.State = state;
    if (installed) {
      json::object install{{"strategy", "path"}, {"executable", id}};
      if (!version.empty()) install["runtimeVersion"] = version;
      s.Metadata["runtimeInstall"] = install;
    }
    ASSERT_TRUE(st->PutService(ctx::background(), s).has_value());
  }
  void put_provider(const std::string& id, const std::string& kind) {
    domain::Provider p;
    p.ID = id;
    p.Name = id;
    p.Kind = kind;
    p.Scope = "local";
    p.Enabled = true;
    ASSERT_TRUE(st->PutProvider(ctx::background(), p).has_value());
  }
  void put_model(const std::string& id, const std::string& provider, bool local,
                 std::vector<std::string> families = {"evaluation.systemone"}) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = id + " name";
    m.Scope = "local";
    m.IsLocal = local;
    m.EndpointFamilies = std::move(families);
    ASSERT_TRUE(st->PutModel(ctx::background(), m).has_value());
  }
  void put_preset(const std::string& slug, const std::string& model) {
    domain::Preset p;
    p.ID = "preset-" + slug;
    p.Slug = slug;
    p.Name = slug;
    p.Scope = "local";
    p.ModelID = model;
    ASSERT_TRUE(st->PutPreset(ctx::background(), p).has_value());
  }
  std::string stored_default() {
    auto row = st->GetSettingsOverride(ctx::background());
    return row && *row ? (*row)->DecisionDefaultModelID : "";
  }
  int64_t audit_count(const std::string& action) {
    auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
    int64_t n = 0;
    if (events) {
      for (const auto& e : *events) n += e.Action == action;
    }
    return n;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<DecisionAPI> api;
  std::unique_ptr<LiveServer> live;
  std::shared_ptr<RecordingModelStarter> starter = std::make_shared<RecordingModelStarter>();
};

std::vector<std::string> runtime_statuses(const json::object& s) {
  std::vector<std::string> out;
  for (const auto& r : s.at("runtimes").as_array()) {
    out.push_back(std::string(r.at("id").as_string()) + "=" + std::string(r.at("status").as_string()));
  }
  return out;
}

TEST_F(DecisionRoutes, NothingInstalledOnLinux) {
  start(64 * kGiB);
  auto s = status();
  EXPECT_EQ(runtime_statuses(s),
            (std::vector<std::string>{"mlx=unsupportedPlatform", "ollama=needsInstall", "llamacpp=needsInstall"}));
  EXPECT_EQ(s.at("runtimes").as_array()[0].at("messageKey"), "decisions.runtime.unsupportedPlatform");
  EXPECT_EQ(s.at("messageKey"), "decisions.status.missing");
  EXPECT_TRUE(s.at("models").as_array().empty());
  EXPECT_FALSE(s.contains("effectiveModelId"));
  EXPECT_EQ(s.at("memoryBytes").as_int64(), 64 * kGiB);
  const auto& options = s.at("options").as_array();
  ASSERT_EQ(options.size(), 4u);
  for (const auto& o : options) {
    EXPECT_NE(o.at("runtime"), "mlx");
    EXPECT_EQ(o.as_object().contains("upgrade"), o.at("id") == "brio") << json::serialize(o);
  }
  // Ollama is recommended before llama.cpp, and only the small model.
  EXPECT_EQ(options[1].at("runtime"), "ollama");
  EXPECT_EQ(options[1].at("recommended"), true);
  EXPECT_EQ(options[1].at("modelId"), "ollama/brio-flash:9b-q8_0");
}

TEST_F(DecisionRoutes, RuntimeReadinessFromInstallStateVersionAndRelease) {
  struct Case {
    const char* name;
    std::string service, state, version;
    std::string latest;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {"old ollama", "ollama", "running", "0.35.0", "", "needsUpdate"},
           {"ollama without version, stopped", "ollama", "stopped", "", "", "needsStart"},
           {"ollama running", "ollama", "running", "0.40.0", "", "ready"},
           {"llama.cpp stopped but new enough", "llamacpp", "stopped", "b11418", "", "ready"},
           {"llama.cpp too old, newest release too", "llamacpp", "stopped", "b100", "b200", "unavailable"},
           {"llama.cpp too old, newest release serves", "llamacpp", "stopped", "b100", "b12000", "needsUpdate"},
       }) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    put_service(tc.service, tc.state, tc.version);
    start(0, tc.latest.empty() ? nullptr : std::make_shared<LatestRelease>(tc.latest));
    auto s = status();
    for (const auto& r : s.at("runtimes").as_array()) {
      if (r.at("id").as_string() != tc.service) continue;
      EXPECT_EQ(r.at("status").as_string(), tc.want);
      EXPECT_EQ(r.at("messageKey").as_string(), "decisions.runtime." + tc.want);
      if (!tc.latest.empty()) {
        EXPECT_EQ(r.at("availableVersion").as_string(), tc.latest);
      }
    }
  }
}

TEST_F(DecisionRoutes, ListedModelsAndTheEffectiveOne) {
  put_provider("cloudy", "openai");
  put_model("cloudy/judge", "cloudy", false);
  put_provider("ollama", "ollama");
  put_model("ollama/chat-only", "ollama", true, {"openai.chat_completions"});
  start(0);
  auto s = status();
  ASSERT_EQ(s.at("models").as_array().size(), 1u);
  EXPECT_EQ(s.at("models").as_array()[0].at("locality"), "cloud");
  EXPECT_EQ(s.at("effectiveModelId"), "cloudy/judge");
  EXPECT_EQ(s.at("messageKey"), "decisions.status.ready");

  put_model("ollama/brio-flash:9b-q8_0", "ollama", true);
  ASSERT_EQ(call("POST", "/v1/decision-models/actions", R"({"action":"set_default","modelId":"  cloudy/judge "})").status,
            200);
  EXPECT_EQ(stored_default(), "cloudy/judge");
  s = status();
  EXPECT_EQ(s.at("effectiveModelId"), "cloudy/judge");
  // A default that is no longer listed is still reported; the first local
  // listed model becomes the effective one, named after its catalogue entry.
  ASSERT_TRUE(st->DeleteModel(ctx::background(), "cloudy/judge").has_value());
  s = status();
  EXPECT_EQ(s.at("defaultModelId"), "cloudy/judge");
  EXPECT_EQ(s.at("effectiveModelId"), "ollama/brio-flash:9b-q8_0");
  EXPECT_EQ(s.at("models").as_array()[0].at("name"), "Brio-flash");
}

TEST_F(DecisionRoutes, SetupQueuesOnePullWithThePrivateMarkerHidden) {
  put_service("ollama", "running", "0.36.0");
  start(0);
  auto first = call("POST", "/v1/decision-models/actions", R"({"action":"setup"})");
  ASSERT_EQ(first.status, 202) << first.body;
  auto out = first.json().as_object();
  EXPECT_EQ(out.at("accepted"), true);
  EXPECT_EQ(out.at("messageKey"), "decisions.setup.queued");
  const auto& job = out.at("job").as_object();
  EXPECT_EQ(job.at("kind"), "model.pull");
  EXPECT_FALSE(first.body.find("decisionOptionId") != std::string::npos) << first.body;
  EXPECT_FALSE(first.body.find("modelPullKey") != std::string::npos) << first.body;
  // The default is saved before anything is installed.
  EXPECT_EQ(stored_default(), "ollama/brio-flash:9b-q8_0");
  {
    std::lock_guard lock(starter->mu);
    ASSERT_EQ(starter->started.size(), 1u);
    EXPECT_EQ(starter->started[0].Model, "brio-flash:9b-q8_0");
    EXPECT_EQ(starter->started[0].Job.Metadata.at("decisionOptionId"), "brio-flash");
    EXPECT_TRUE(starter->started[0].EnsureRuntimeReady);
    EXPECT_FALSE(starter->started[0].Hidden);
  }
  auto s = status();
  EXPECT_EQ(s.at("messageKey"), "decisions.status.settingUp");
  EXPECT_FALSE(json::serialize(s).find("decisionOptionId") != std::string::npos);

  auto again = call("POST", "/v1/decision-models/actions", R"({"action":"setup","optionId":"brio"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json().at("messageKey"), "decisions.setup.alreadyRunning");
  EXPECT_EQ(again.json().at("accepted"), false);
  EXPECT_EQ(audit_count("job.queued"), 1);
}

TEST_F(DecisionRoutes, SetupOfAnInstalledOptionOnlySavesTheDefault) {
  put_service("llamacpp", "stopped", "b11500");
  put_provider("llamacpp", "llamacpp");
  put_model("llamacpp/Brio-Q4_K_M.gguf", "llamacpp", true);
  start(0);
  auto r = call("POST", "/v1/decision-models/actions", R"({"action":"setup","optionId":"brio","runtime":"llamacpp"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("messageKey"), "decisions.setup.installed");
  EXPECT_EQ(r.json().at("accepted"), false);
  EXPECT_EQ(stored_default(), "llamacpp/Brio-Q4_K_M.gguf");
  std::lock_guard lock(starter->mu);
  EXPECT_TRUE(starter->started.empty());
}

TEST_F(DecisionRoutes, RefusedActionsChangeNothing) {
  put_service("ollama", "stopped", "");
  start(0);
  struct Case {
    std::string body;
    int status;
    std::string code, message, param;
  };
  for (const auto& tc : std::vector<Case>{
           {"", 400, "INVALID_JSON", "Request body must be a valid decisions action object.", ""},
           {R"({"action":"setup","extra":1})", 400, "INVALID_JSON",
            "Request body must be a valid decisions action object.", ""},
           {R"({"action":"Setup"})", 400, "INVALID_REQUEST", "Decisions action is not supported.", ""},
           {R"({"action":"setup","optionId":"brio","runtime":"cliproxy"})", 400, "INVALID_REQUEST",
            "Choose a listed decision model and runtime.", ""},
           {R"({"action":"setup","optionId":"brio","runtime":"ollama"})", 409, "DECISION_RUNTIME_NOT_READY",
            "This runtime is not ready to serve decision models.", ""},
           {R"({"action":"set_default","modelId":"nope"})", 400, "INVALID_REQUEST",
            "Choose an installed or connected decision model.", "modelId"},
       }) {
    auto r = call("POST", "/v1/decision-models/actions", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    auto doc = r.json();
    const auto& err = doc.at("error").as_object();
    EXPECT_EQ(err.at("code").as_string(), tc.code) << tc.body;
    EXPECT_EQ(err.at("message").as_string(), tc.message) << tc.body;
    if (!tc.param.empty()) {
      EXPECT_EQ(err.at("param").as_string(), tc.param);
    }
  }
  EXPECT_EQ(stored_default(), "");
  auto jobs = st->ListJobs(ctx::background());
  ASSERT_TRUE(jobs.has_value());
  EXPECT_TRUE(jobs->empty());
}

TEST_F(DecisionRoutes, NothingToRecommendIsRefused) {
  // 8 GiB fits no packaging.
  start(8 * kGiB);
  auto r = call("POST", "/v1/decision-models/actions", R"({"action":"setup"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json().at("error").at("message"),
            "Set up a local runtime that serves decision models first, or connect a cloud provider.");
}

TEST_F(DecisionRoutes, DefaultForAnInstalledModelMovesRetiredProviderPresetsInOneWrite) {
  put_provider("vexa", "llamacpp");
  put_model("vexa/local", "vexa", true, {"openai.chat_completions"});
  put_model("vexa/other", "vexa", true, {"openai.chat_completions"});
  put_provider("ollama", "ollama");
  put_model("ollama/brio-flash:9b-q8_0", "ollama", true);
  put_preset("one", "vexa/local");
  put_preset("two", "vexa/other");
  put_preset("keep", "ollama/brio-flash:9b-q8_0");
  start(0);
  auto r = call("POST", "/v1/decision-models/actions",
                R"({"action":"set_default","modelId":"ollama/brio-flash:9b-q8_0"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("messageKey"), "decisions.default.saved");
  EXPECT_EQ(r.json().at("repointedPresets").as_int64(), 2);
  auto presets = st->ListPresets(ctx::background());
  ASSERT_TRUE(presets.has_value());
  for (const auto& p : *presets) EXPECT_EQ(p.ModelID, "ollama/brio-flash:9b-q8_0") << p.Slug;
  auto vexa = st->FindProvider(ctx::background(), "vexa");
  ASSERT_TRUE(vexa.has_value());
  EXPECT_FALSE(vexa->has_value());
  auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
  ASSERT_TRUE(events.has_value());
  bool found = false;
  for (const auto& e : *events) {
    if (e.Action != "settings.updated") continue;
    found = true;
    EXPECT_EQ(e.ResourceType, "settings");
    EXPECT_EQ(e.ResourceID, "decisions");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace halyx::decisionapi
