// The suggestion routes over a real SQLite store, the real gateway router and
// preset validator, model files written to a temporary cache, and the real
// decision tagger asking a loopback stand-in of a local engine.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/decisiontagger/decisiontagger.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/presetapi/preset_api.h"
#include "internal/presetsuggestapi/suggestion_api.h"
#include "internal/providers/adapters.h"
#include "internal/smartroute/classifier.h"
#include "testing/fakesystemone/fakesystemone.h"
#include "testing/ggufwriter/ggufwriter.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::presetsuggestapi {
namespace {

using namespace httpapi::testing;
namespace json = boost::json;

const std::string kToken = "suggestion-admin-secret";

// The router model, scripted: its status and its answer or failure.
class ScriptedRouter : public smartroute::Classifier {
 public:
  errs::Result<smartroute::ClassificationResult> Classify(const ctx::Context&,
                                                          const smartroute::ClassificationRequest&) override {
    ++calls;
    if (fail) return errs::fail(smartroute::ErrRouterModelUnavailable);
    return smartroute::ClassificationResult{answer, false};
  }
  smartroute::RouterModelStatus Status(const ctx::Context&) override { return status; }
  std::string status = "ready";
  std::string answer = "writing";
  bool fail = false;
  int calls = 0;
};

void write_text(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  halyx::testing::write_file(path, text);
}

class SuggestionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    st = open_store(dir);
    cache = dir.path() + "/cache";
    put_provider("ollama", "ollama", engine.base_url());
    put_provider("mlx", "mlx");
    put_provider("llamacpp", "llamacpp");
    put_provider("openai", "openai");
    domain::Service s;
    s.ID = s.Name = s.Kind = "ollama";
    s.State = "running";
    s.BaseURL = engine.base_url();
    s.Enabled = true;
    ASSERT_TRUE(st->PutService(ctx::background(), s));
  }
  void TearDown() override {
    live.reset();
    api.reset();
    if (tagger) tagger->Close();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  void put_provider(const std::string& id, const std::string& kind, const std::string& base = "") {
    domain::Provider p;
    p.ID = p.Name = id;
    p.Kind = kind;
    p.BaseURL = base;
    p.Enabled = true;
    ASSERT_TRUE(st->PutProvider(ctx::background(), p));
  }

  void put_model(const std::string& id, const std::string& provider, json::object metadata = {},
                 std::vector<std::string> families = {"openai.chat_completions"}, bool local = true) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = id.substr(id.find('/') + 1);
    m.IsLocal = local;
    m.EndpointFamilies = std::move(families);
    m.Metadata = std::move(metadata);
    ASSERT_TRUE(st->PutModel(ctx::background(), m));
  }

  // The service's wiring of the routes, with the decision tagger when asked.
  void start(bool with_tagger = false) {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    if (tagger) tagger->Close();
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, st);
    auto router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {});
    presetapi::PresetDeps pd;
    pd.Store = st;
    pd.Router = router;
    auto presets = std::make_shared<presetapi::PresetAPI>(*server, std::move(pd));
    SuggestionDeps d;
    d.Store = st;
    d.Router = router;
    d.PresetWarnings = [presets](const ctx::Context& c, const domain::Preset& p) { return presets->presetWarnings(c, p); };
    d.Acceleration = presetapi::NewUnsupportedAccelerationValidator(nullptr);
    d.ModelCacheDir = cache;
    if (with_tagger) {
      tagger = std::make_shared<decisiontagger::Tagger>(decisiontagger::Deps{
          .Store = st,
          .Adapters = providers::DefaultAdapters(nullptr),
          .Prober = loadedmodels::NewProber(providers::default_provider_client()),
      });
      d.TaskModel = tagger;
      d.TaskModelReady = [t = tagger](const ctx::Context& c) { return t->FreshReadiness(c).first; };
    }
    d.RouteClassifier = routeClassifier;
    d.RouteBreakerState = [this] { return breaker; };
    api = std::make_shared<SuggestionAPI>(std::move(d));
    auto registered = server->registerRoutes("preset-suggestions", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }

  Reply call(const std::string& method, const std::string& body = "") {
    return live->send(method, "/v1/preset-suggestions", {{"Authorization", "Bearer " + kToken}}, body);
  }

  TempDir dir;
  std::string cache;
  std::shared_ptr<store::SQLiteStore> st;
  testing::FakeSystemOne engine;
  std::shared_ptr<decisiontagger::Tagger> tagger;
  std::shared_ptr<ScriptedRouter> routeClassifier;
  std::string breaker = "closed";
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<SuggestionAPI> api;
  std::unique_ptr<LiveServer> live;
};

TEST_F(SuggestionRoutes, OptionsTellWhichModelCouldReadAWish) {
  put_model("ollama/brio:latest", "ollama", {{"runtimeName", "brio:latest"}}, {"evaluation.systemone"});
  engine.set_route("/api/ps", R"({"models":[{"name":"brio:latest"}]})");
  const std::string goals = R"("goals":["chat","coding","writing","precise","brainstorm","long_documents","fast"])";

  start();
  auto none = call("GET");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"object":"quav.halyx.preset_suggestion_options",)" + goals + R"(,"requestSupported":false})" + "\n");

  routeClassifier = std::make_shared<ScriptedRouter>();
  start();
  EXPECT_EQ(call("GET").json().at("interpreter"), "smart_route");
  // The gateway's breaker holds the router back from presets too.
  breaker = "half_open";
  EXPECT_EQ(call("GET").json().at("requestSupported"), false);

  // A loaded local decision model is asked first.
  start(true);
  auto decision = call("GET");
  EXPECT_EQ(decision.body,
            R"({"object":"quav.halyx.preset_suggestion_options",)" + goals +
                R"(,"requestSupported":true,"interpreter":"decision_model"})" + "\n");
}

TEST_F(SuggestionRoutes, RefusalsInTheirOrder) {
  put_model("ollama/qwen3:8b", "ollama");
  put_model("ollama/embed:latest", "ollama", {}, {"openai.embeddings"});
  routeClassifier = std::make_shared<ScriptedRouter>();
  routeClassifier->fail = true;
  start();
  std::string long_wish;
  for (int i = 0; i < 501; ++i) long_wish += "\xc3\xa9";
  struct Case {
    std::string name, body;
    int status;
    std::string code, message, details;  // details as JSON, "" when absent
    std::string router_status = "ready";
  } cases[] = {
      {"over 8192 bytes", R"({"modelId":"ollama/qwen3:8b","goal":")" + std::string(8200, 'a') + "\"}", 413,
       "INVALID_REQUEST", "Preset suggestion request exceeds the supported size.", ""},
      {"not JSON", "{", 400, "INVALID_JSON", "Request body must be a valid preset suggestion request.", ""},
      {"an unknown field", R"({"modelId":"ollama/qwen3:8b","goal":"chat","name":"x"})", 400, "INVALID_JSON",
       "Request body must be a valid preset suggestion request.", ""},
      {"a second value", R"({"modelId":"ollama/qwen3:8b","goal":"chat"} {})", 400, "INVALID_JSON",
       "Request body must be a valid preset suggestion request.", ""},
      {"no model", R"({"goal":"Coding"})", 400, "INVALID_REQUEST", "Choose an installed or connected model.",
       R"({"field":"modelId"})"},
      {"a model id with spaces inside", R"({"modelId":"a b","goal":"chat"})", 400, "INVALID_REQUEST",
       "Choose an installed or connected model.", R"({"field":"modelId"})"},
      {"goal and wish", R"({"modelId":"ollama/qwen3:8b","goal":"chat","request":"help"})", 400, "INVALID_REQUEST",
       "Send a goal or a request, not both.", ""},
      {"neither, a blank wish", R"({"modelId":"ollama/qwen3:8b","request":"  \n "})", 400, "INVALID_REQUEST",
       "A goal or a request is required.", R"({"field":"goal"})"},
      {"goals are exact", R"({"modelId":" ollama/qwen3:8b ","goal":"Coding"})", 400, "INVALID_REQUEST",
       "Preset goal is not supported.", R"({"field":"goal"})"},
      {"501 characters", R"({"modelId":"ollama/qwen3:8b","request":")" + long_wish + "\"}", 400, "INVALID_REQUEST",
       "Request is too long.", R"({"field":"request"})"},
      {"an unknown model", R"({"modelId":"ollama/nope","goal":"chat"})", 404, "MODEL_NOT_FOUND",
       "Model was not found.", R"({"modelId":"ollama/nope"})"},
      {"a model that cannot chat", R"({"modelId":"ollama/embed:latest","goal":"chat"})", 400, "INVALID_REQUEST",
       "Choose a model that can chat.", R"({"modelId":"ollama/embed:latest"})"},
      {"no interpreter ready", R"({"modelId":"ollama/qwen3:8b","request":"fix my SQL"})", 409,
       "PRESET_REQUEST_UNAVAILABLE", "No on-device model can read requests right now. Choose a goal instead.", "",
       "missing"},
      {"the interpreter failed", R"({"modelId":"ollama/qwen3:8b","request":"fix my SQL"})", 503,
       "PRESET_REQUEST_UNAVAILABLE", "The request could not be read. Choose a goal instead.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routeClassifier->status = c.router_status;
    auto reply = call("POST", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto v = reply.json();
    ASSERT_TRUE(v.is_object()) << reply.body;
    const auto& err = v.at("error").as_object();
    EXPECT_EQ(err.at("code"), json::value(c.code));
    EXPECT_EQ(err.at("message"), json::value(c.message));
    const auto* details = err.if_contains("details");
    EXPECT_EQ(details ? jsonx::encode(*details) : "", c.details);
  }
}

TEST_F(SuggestionRoutes, PublisherSamplingFromStoredValuesAndModelFiles) {
  // An MLX snapshot whose generation configuration is read from disk.
  const std::string snapshot = cache + "/mlx/huggingface/hub/models--org--mx/snapshots/abc123";
  write_text(snapshot + "/generation_config.json", R"({"temperature":0.12345,"top_p":1.0})");
  write_text(snapshot + "/config.json", R"({"model_type":"qwen3"})");
  put_model("mlx/org/mx", "mlx",
            {{"modelRuntimeKind", "mlx"}, {"sourceRepository", "org/mx"}, {"sourceCommit", "abc123"}, {"maxTokens", 4096.7}});
  // A GGUF file with the publisher's keys, reached through a link.
  std::filesystem::create_directories(cache + "/llamacpp/org");
  ASSERT_TRUE(halyx::testing::GGUFWriter()
                  .str("general.architecture", "llama")
                  .u32("general.sampling.top_k", 40)
                  .f32("general.sampling.temp", 0.6f)
                  .write(cache + "/llamacpp/org/real.gguf"));
  std::filesystem::create_symlink(cache + "/llamacpp/org/real.gguf", cache + "/llamacpp/org/m.gguf");
  put_model("llamacpp/org/m.gguf", "llamacpp", {{"modelRuntimeKind", "llamacpp"}, {"upstreamModelId", "org/m.gguf"}});
  // Stored values win over the files; a whole-number top_k read back as a float.
  put_model("ollama/qwen3:8b", "ollama",
            {{"fileSampling", json::object{{"source", "ollama"}, {"temperature", 0.6}, {"topK", 20.0}}}});
  // A file far larger than any generation configuration is not read.
  const std::string big = cache + "/mlx/huggingface/hub/models--org--big/snapshots/c1";
  write_text(big + "/generation_config.json", R"({"temperature":0.9,"pad":")" + std::string(1 << 20, 'x') + "\"}");
  put_model("mlx/org/big", "mlx", {{"sourceRepository", "org/big"}, {"sourceCommit", "c1"}});
  start();

  struct Case {
    std::string model, goal, params, codes;
    bool publisher;
  } cases[] = {
      {"mlx/org/mx", "chat", R"({"temperature":0.123})",
       "params.temperature:publisher_sampling,acceleration:acceleration_none", true},
      {"llamacpp/org/m.gguf", "writing", R"({"temperature":0.6,"top_k":40,"top_p":0.95})",
       // Local models may reason unless their files say otherwise.
       "thinking:thinking_model_default,params.temperature:publisher_sampling,params.top_k:publisher_sampling,"
       "params.top_p:goal_sampling,acceleration:acceleration_none",
       true},
      {"ollama/qwen3:8b", "coding", R"({"temperature":0.6,"top_k":20})",
       "thinking:thinking_model_default,params.temperature:publisher_sampling,params.top_k:publisher_sampling", true},
      {"mlx/org/big", "precise", R"({"temperature":0.1})",
       "thinking:thinking_model_default,params.temperature:goal_sampling,acceleration:acceleration_none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto reply = call("POST", R"({"modelId":")" + c.model + R"(","goal":")" + c.goal + R"("})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto v = reply.json().as_object();
    EXPECT_EQ(v.at("object"), "quav.halyx.preset_suggestion");
    EXPECT_EQ(v.at("goal"), json::value(c.goal));
    EXPECT_EQ(v.at("goalSource"), "selected");
    EXPECT_FALSE(v.contains("interpreter"));
    EXPECT_FALSE(v.contains("brief"));
    const auto& settings = v.at("settings").as_object();
    EXPECT_EQ(settings.at("modelId"), json::value(c.model));
    EXPECT_EQ(jsonx::encode(settings.at("params")), c.params);
    std::string codes;
    for (const auto& r : v.at("reasons").as_array()) {
      codes += (codes.empty() ? "" : ",") + std::string(r.at("field").as_string()) + ":" +
               std::string(r.at("code").as_string());
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(v.at("facts").as_object().contains("publisherParams"), c.publisher);
  }
  auto mx = call("POST", R"({"modelId":"mlx/org/mx","goal":"fast"})").json();
  EXPECT_EQ(jsonx::encode(mx.at("facts")), R"({"maxOutputTokens":4096,"publisherParams":true})");
  EXPECT_EQ(jsonx::encode(mx.at("settings").at("acceleration")), R"({"enabled":false,"mode":"off"})");
}

TEST_F(SuggestionRoutes, CloudModelsKeepTheirProvidersSampling) {
  put_model("openai/o3", "openai", {}, {"openai.chat_completions"}, false);
  put_model("openai/gpt-4.1", "openai", {}, {"openai.responses"}, false);
  start();
  auto o3 = call("POST", R"({"modelId":"openai/o3","goal":"precise"})");
  ASSERT_EQ(o3.status, 200) << o3.body;
  auto v = o3.json();
  EXPECT_FALSE(v.at("settings").as_object().contains("params"));
  EXPECT_EQ(v.at("reasons").as_array().back().at("code"), "sampling_provider_default");
  auto gpt = call("POST", R"({"modelId":"openai/gpt-4.1","goal":"chat"})").json();
  EXPECT_EQ(jsonx::encode(gpt.at("settings").at("params")), R"({"temperature":0.7})");
  EXPECT_EQ(jsonx::encode(gpt.at("facts")), "{}");
}

TEST_F(SuggestionRoutes, AWishIsReadByTheLoadedDecisionModel) {
  put_model("ollama/brio:latest", "ollama", {{"runtimeName", "brio:latest"}}, {"evaluation.systemone"});
  put_model("ollama/qwen3:8b", "ollama", {{"runtimeName", "qwen3:8b"}});
  engine.set_route("/api/ps", R"({"models":[{"name":"brio:latest"}]})");
  routeClassifier = std::make_shared<ScriptedRouter>();
  start(true);
  std::string answers;
  for (const auto& [goal, noul] : std::vector<std::pair<std::string, double>>{
           {"chat", 0.3}, {"coding", 0.1}, {"writing", 0.1}, {"precise", 0.1}, {"brainstorm", 0.1},
           {"long_documents", 0.1}, {"fast", 0.85}, {"brief", 0.9}}) {
    answers += (answers.empty() ? "" : ",") + fmt::format(R"("{}":{{"type":"noul","noul":{}}})", goal, noul);
  }
  engine.queue({200, R"({"model":"brio","answers":{)" + answers + "}}", {{"Content-Type", "application/json"}}});

  auto reply = call("POST", R"({"modelId":"ollama/qwen3:8b","request":"  quick replies please  "})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto v = reply.json().as_object();
  EXPECT_EQ(v.at("goal"), "fast");
  EXPECT_EQ(v.at("goalSource"), "request");
  EXPECT_EQ(v.at("interpreter"), "decision_model");
  EXPECT_EQ(v.at("brief"), true);
  // The model may reason and cannot be told not to: no cap that would cut
  // its answer short.
  EXPECT_EQ(jsonx::encode(v.at("settings").at("params")), R"({"temperature":0.5})");
  EXPECT_NE(reply.body.find(R"("reasons":[{"field":"thinking","code":"thinking_no_off","values":{"uncapped":true}})"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(routeClassifier->calls, 0);
  auto sent = engine.requests();
  ASSERT_FALSE(sent.empty());
  const auto& body = sent.back().body;
  EXPECT_NE(body.find("quick replies please"), std::string::npos) << body;
  EXPECT_NE(body.find("Does the person ask for short or brief answers?"), std::string::npos) << body;

  // The decision model's failure hands the wish to the router model.
  engine.queue({500, R"({"error":"busy"})", {}});
  auto routed = call("POST", R"({"modelId":"ollama/qwen3:8b","request":"a story about a fox"})").json();
  EXPECT_EQ(routed.at("goal"), "writing");
  EXPECT_EQ(routed.at("interpreter"), "smart_route");
  EXPECT_EQ(routeClassifier->calls, 1);
}

}  // namespace
}  // namespace halyx::presetsuggestapi
