// MLX syncs, loads and unloads run as jobs against a loopback MLX server
// (its API behind "/v1" and its admin API), with a real SQLite store and the
// host facts of a machine MLX runs on.
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/runner.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

const std::string kQwen = "mlx-community/Qwen3-4B-4bit";

// A status list that answers each reading in turn (the last one stays).
class FakeStatus {
 public:
  explicit FakeStatus(FakeModelList& fake) {
    ModelListRoute status;
    status.kind = ModelListRoute::Kind::Handler;
    status.handler = [this](http::ResponseWriter& w, http::Request&) { readings_.answer(w); };
    fake.route("/v1/models/status", status);
    readings({R"({"models":[]})"});
  }
  void readings(std::vector<std::string> r, int status = 200) { readings_.set(std::move(r), status); }

 private:
  ScriptedReadings readings_;
};

std::string loaded(bool is_loaded, bool loading) {
  return json::serialize(json::object{
      {"models", json::array{json::object{{"id", kQwen}, {"loaded", is_loaded}, {"is_loading", loading}}}}});
}

class MLXRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_host = hostFacts();
    hostFacts() = HostFacts{"darwin", "arm64", [] { return std::string("26.1"); }};
    saved_scans = mlxCacheScans();
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    state = std::make_shared<store::SQLiteStore>(std::move(*opened));
    runner = NewActionRunner(ctx::background(), state, executor, nullptr);
    service.ID = "mlx";
    service.Name = "MLX";
    service.Kind = std::string(domain::ProviderKindMLX);
    service.BaseURL = fake.base_url() + "/v1";
    service.State = std::string(domain::ServiceStateRunning);
    ASSERT_TRUE(state->PutProvider(ctx::background(), localProviderForService(service)));
    mlxTimings().PollInterval = std::chrono::milliseconds(1);
    ModelListRoute action;
    action.kind = ModelListRoute::Kind::Handler;
    action.handler = [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      posted.push_back(r.method + " " + r.target);
      reply(w, 200, "{}");
    };
    fake.route("/v1/models/" + kQwen + "/load", action);
    fake.route("/v1/models/" + kQwen + "/unload", action);
  }
  void TearDown() override {
    hostFacts() = saved_host;
    mlxCacheScans() = saved_scans;
    mlxTimings() = MLXTimings{};
    runner->Close();
    (void)state->Close();
  }
  void put_model(const std::string& upstream) {
    domain::Model m;
    m.ID = "mlx/" + kQwen;
    m.ProviderID = "mlx";
    m.Name = "Qwen3-4B-4bit";
    m.IsLocal = true;
    m.Metadata = json::object{{"managedBy", "quav-halyx"}, {"serviceId", "mlx"}, {"upstreamModelId", upstream},
                              {"modelRuntimeKind", "mlx"}};
    ASSERT_TRUE(state->PutModel(ctx::background(), m));
  }
  errs::Status run(const std::string& id, const std::string& action, const std::string& model = "") {
    return run_model_job(*runner, *state, service, id, action, model, model.empty() ? "" : "mlx/" + model);
  }
  domain::Job job(const std::string& id) {
    auto j = state->FindJob(ctx::background(), id);
    return j && *j ? **j : domain::Job{};
  }
  std::optional<domain::Model> model(const std::string& id) {
    auto m = state->FindModel(ctx::background(), id);
    return m && *m ? **m : std::optional<domain::Model>();
  }

  HostFacts saved_host;
  MLXCacheScans saved_scans;
  halyx::testing::TempDir dir{"halyx-mlx"};
  std::shared_ptr<store::SQLiteStore> state;
  FakeModelList fake;
  FakeStatus status{fake};
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});
  std::shared_ptr<ActionRunner> runner;
  domain::Service service;
  std::mutex mu;
  std::vector<std::string> posted;
};

TEST_F(MLXRunnerTest, SyncKeepsGoingWhenTheReloadIsRefusedAndJoinsTheCache) {
  fake.route("/admin/api/reload", raw(404, "not here"));
  fake.route("/v1/models", raw(200, json::serialize(json::object{
                                        {"data", json::array{
                                                     json::object{{"id", kQwen}, {"object", "model"}, {"created", 1700000000}},
                                                     json::object{{"id", "/Users/me/model"}},
                                                     json::object{{"id", " judge "}, {"created", 5}},
                                                 }}})));
  status.readings({R"({"models":[{"id":"judge","model_type":" Decision "}]})"});
  // One model lies in the cache that the server does not serve yet.
  mlxCacheScans().Managed = [](const ctx::Context&, const domain::Service&) -> errs::Result<MLXCacheScan> {
    domain::Model cached;
    cached.ID = "mlx/org/cached";
    cached.ProviderID = "mlx";
    cached.IsLocal = true;
    cached.Metadata = json::object{{"managedBy", "quav-halyx"}, {"serviceId", "mlx"}, {"modelRuntimeKind", "mlx"}, {"upstreamModelId", "org/cached"}};
    return MLXCacheScan{{cached}, 1};
  };

  ASSERT_TRUE(run("job-sync", "sync"));
  domain::Job j = job("job-sync");
  EXPECT_EQ(j.State, "succeeded");
  EXPECT_EQ(j.Metadata.at("runtimeReload"), "failed");
  EXPECT_EQ(j.Metadata.at("runtimeReloadStatusCode"), 404);
  EXPECT_EQ(j.Metadata.at("warningCode"), "MODEL_RUNTIME_RESTART_NEEDED");
  EXPECT_EQ(j.Metadata.at("warningMessage"), "Restart MLX to use models it has not loaded yet.");
  EXPECT_EQ(j.Metadata.at("installedModelCount"), 3);
  EXPECT_EQ(j.Metadata.at("skippedModelCount"), 2);

  auto qwen = model("mlx/" + kQwen);
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->Name, "Qwen3-4B-4bit");
  EXPECT_EQ(qwen->Metadata.at("upstreamModelId"), json::value(kQwen));
  EXPECT_EQ(qwen->Metadata.at("runtimeName"), json::value(kQwen));
  EXPECT_EQ(qwen->Metadata.at("providerCreatedUnix"), 1700000000);
  auto judge = model("mlx/judge");
  ASSERT_TRUE(judge);
  EXPECT_THAT(judge->EndpointFamilies, ElementsAre("evaluation.systemone"));
  EXPECT_EQ(judge->Metadata.at("decision"), json::parse(R"({"vision":true,"contextTokens":16384})"));
  EXPECT_FALSE(judge->Metadata.contains("providerCreatedUnix"));
  EXPECT_TRUE(model("mlx/org/cached"));
}

TEST_F(MLXRunnerTest, SyncFailsOnUnusableLists) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"data":[{"id":"a"},{"id":"   "}]})", "MODEL_ACTION_INVALID_RESPONSE: MLX returned a model entry without an id."},
      {R"({"data":null})", "MODEL_ACTION_INVALID_RESPONSE: MLX model list response did not include data."},
      {R"(<html>)", "MODEL_ACTION_INVALID_RESPONSE: MLX returned an invalid model list response."},
  };
  service.State = std::string(domain::ServiceStateStopped);  // not running: no reload asked
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.route("/v1/models", raw(200, c.body));
    auto st = run("job-" + std::to_string(n++), "sync");
    ASSERT_FALSE(st);
    EXPECT_EQ(failure(st.error()), c.want);
  }
  for (const auto& r : fake.requests()) EXPECT_NE(r.path, "/admin/api/reload");
}

TEST_F(MLXRunnerTest, LoadAndUnloadPollTheStatusList) {
  put_model(kQwen);
  status.readings({loaded(false, true), loaded(false, true), loaded(true, false)});
  ASSERT_TRUE(run("job-load", "load", kQwen));
  EXPECT_EQ(job("job-load").Metadata.at("runtimeStatus"), "loaded model");
  {
    std::lock_guard lock(mu);
    // The id is one path segment behind the base's "/v1".
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "POST /v1/models/mlx-community%2FQwen3-4B-4bit/load");
  }

  // Not listed: unloaded at once.
  status.readings({R"({"models":[]})"});
  ASSERT_TRUE(run("job-unload", "unload", kQwen));
  EXPECT_EQ(job("job-unload").Metadata.at("runtimeStatus"), "unloaded model");

  mlxTimings().LoadTimeout = std::chrono::milliseconds(20);
  status.readings({R"({"models":[]})"});
  EXPECT_EQ(failure(run("job-never", "load", kQwen).error()),
            "MODEL_ACTION_REQUEST_FAILED: The MLX model did not become loaded before the action timeout.");

  mlxTimings().LoadTimeout = std::chrono::seconds(600);
  status.readings({"{}"}, 500);
  auto st = run("job-500", "load", kQwen);
  EXPECT_EQ(failure(st.error()), "MODEL_ACTION_REQUEST_FAILED: MLX model API rejected the sync request.");
  EXPECT_EQ(job("job-500").Metadata.at("statusCode"), 500);

  status.readings({"{}"});
  EXPECT_EQ(failure(run("job-bad", "load", kQwen).error()),
            "MODEL_ACTION_INVALID_RESPONSE: MLX returned an invalid model status response.");
}

TEST_F(MLXRunnerTest, LifecycleRefusesARecordNamingAnotherModel) {
  put_model("a/c");
  ActionOptions o;
  o.Model = "a/b";
  o.ModelID = "mlx/" + kQwen;
  auto rec = state->FindModel(ctx::background(), "mlx/" + kQwen);
  o.ModelRecord = **rec;
  EXPECT_EQ(failure(executor->Execute(ctx::background(), service, "load", o)),
            "MODEL_ACTION_UNSUPPORTED: MLX model and modelId do not identify the same cataloged model.");
  o.ModelRecord.reset();
  EXPECT_EQ(failure(executor->Execute(ctx::background(), service, "unload", o)),
            "MODEL_ACTION_UNSUPPORTED: MLX model lifecycle requires a local model record for this service.");
  std::lock_guard lock(mu);
  EXPECT_TRUE(posted.empty());
}

domain::Model record(const std::string& id, const std::string& provider, const std::string& upstream,
                     json::object extra = {}) {
  domain::Model m;
  m.ID = id;
  m.ProviderID = provider;
  m.Metadata = extra;
  m.Metadata["upstreamModelId"] = upstream;
  return m;
}

TEST(MLXMergeTest, CachedRecordsWinByUpstreamNameAndTheResultIsSortedOnce) {
  std::vector<domain::Model> served{record("mlx/z", "mlx", "z", {{"runtimeName", "z"}}), record("mlx/a", "mlx", "a")};
  EXPECT_THAT(ids(mergeMLXDiscoveredAndCachedModels(served, {})), ElementsAre("mlx/z", "mlx/a"));

  std::vector<domain::Model> cached{record("mlx/z-cached", "mlx", "z", {{"sourceRepository", "org/z"}}),
                                    record("other/a", "other", "a"), record("mlx/m", "mlx", "m")};
  auto merged = mergeMLXDiscoveredAndCachedModels(served, cached);
  EXPECT_THAT(ids(merged), ElementsAre("mlx/a", "mlx/m", "mlx/z-cached", "other/a"));
  const auto* z = find_model(merged, "mlx/z-cached");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->Metadata.at("runtimeName"), "z");
  EXPECT_EQ(z->Metadata.at("sourceRepository"), "org/z");

  EXPECT_THAT(mlxModelsMissingFromRuntime({" z ", "a"}, cached), ElementsAre("m"));
}

TEST(MLXURLTest, ActionAndAdminAddresses) {
  domain::Service s;
  s.ID = "mlx";
  s.Kind = "mlx";
  s.BaseURL = "http://127.0.0.1:8080/v1/?q=1#f";
  EXPECT_EQ(*mlxModelActionAPIURL(s, kQwen, "load"), "http://127.0.0.1:8080/v1/models/mlx-community%2FQwen3-4B-4bit/load");
  EXPECT_EQ(*mlxAdminAPIURL(s, "/admin/api/reload"), "http://127.0.0.1:8080/admin/api/reload");
  EXPECT_EQ(*mlxAPIURL(s, "/models/status"), "http://127.0.0.1:8080/v1/models/status");
}

}  // namespace
}  // namespace halyx::modelactions
