// llama.cpp load and unload run as jobs against a loopback router-mode
// server scripted per path, with a real SQLite store.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/runner.h"
#include "internal/store/store.h"
#include "testing/ggufwriter/ggufwriter.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;

std::string models_list(const std::vector<std::pair<std::string, std::string>>& states) {
  json::array data;
  for (const auto& [id, value] : states) {
    json::object status{{"value", value}};
    if (value == "failed") status = json::object{{"value", "unloaded"}, {"failed", true}, {"exit_code", 1}};
    data.push_back(json::object{{"id", id}, {"status", status}});
  }
  return json::serialize(json::object{{"data", data}});
}

// A router whose model list answers each reading in turn (the last one stays).
class FakeRouter {
 public:
  explicit FakeRouter(FakeModelList& fake) {
    ModelListRoute list;
    list.kind = ModelListRoute::Kind::Handler;
    list.handler = [this](http::ResponseWriter& w, http::Request&) { readings_.answer(w); };
    fake.route("/models", list);
    ModelListRoute action;
    action.kind = ModelListRoute::Kind::Handler;
    action.handler = [this](http::ResponseWriter& w, http::Request& r) {
      auto body = http::read_all(*r.body);
      std::lock_guard lock(mu_);
      posted_.push_back(r.path + " " + (body ? *body : ""));
      reply(w, 200, R"({"success":true})");
    };
    fake.route("/models/load", action);
    fake.route("/models/unload", action);
    readings({{}});
  }
  void readings(const std::vector<std::vector<std::pair<std::string, std::string>>>& r) {
    std::vector<std::string> bodies;
    for (const auto& states : r) bodies.push_back(models_list(states));
    readings_.set(std::move(bodies));
  }
  std::vector<std::string> posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  ScriptedReadings readings_;
  std::mutex mu_;
  std::vector<std::string> posted_;
};

class LlamaCppRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    state = std::make_shared<store::SQLiteStore>(std::move(*opened));
    runner = NewActionRunner(ctx::background(), state, executor, nullptr);
    service.ID = "llamacpp";
    service.Name = "llama.cpp";
    service.Kind = std::string(domain::ProviderKindLlamaCpp);
    service.BaseURL = fake.base_url() + "/v1";
    ASSERT_TRUE(state->PutProvider(ctx::background(), localProviderForService(service)));
    domain::Model m;
    m.ID = "llamacpp/org/qwen-Q4_K_M.gguf";
    m.ProviderID = "llamacpp";
    m.Name = "qwen-Q4_K_M";
    m.IsLocal = true;
    m.Metadata = json::object{{"managedBy", "quav-halyx"},
                              {"serviceId", "llamacpp"},
                              {"upstreamModelId", "org/qwen-Q4_K_M.gguf"},
                              {"modelRuntimeKind", "llamacpp"}};
    ASSERT_TRUE(state->PutModel(ctx::background(), m));
    llamaCppTimings().PollInterval = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    llamaCppTimings() = LlamaCppTimings{};
    runner->Close();
    (void)state->Close();
  }
  errs::Status run(const std::string& id, const std::string& action, const std::string& model) {
    return run_model_job(*runner, *state, service, id, action, model, "llamacpp/org/qwen-Q4_K_M.gguf");
  }
  // The record's id follows the runtime model id.
  errs::Status run_on(const std::string& id, const std::string& action, const std::string& model) {
    return run_model_job(*runner, *state, service, id, action, model, "llamacpp/" + model);
  }
  void put_managed(const std::string& runtime_id, bool managed = true) {
    domain::Model m;
    m.ID = "llamacpp/" + runtime_id;
    m.ProviderID = "llamacpp";
    m.Name = runtime_id;
    m.IsLocal = true;
    m.Metadata = json::object{{"serviceId", "llamacpp"}, {"upstreamModelId", runtime_id}, {"modelRuntimeKind", "llamacpp"}};
    if (managed) m.Metadata["managedBy"] = "quav-halyx";
    ASSERT_TRUE(state->PutModel(ctx::background(), m));
  }
  domain::Job job(const std::string& id) {
    auto j = state->FindJob(ctx::background(), id);
    return j && *j ? **j : domain::Job{};
  }

  halyx::testing::TempDir dir{"halyx-llamacpp"};
  std::shared_ptr<store::SQLiteStore> state;
  FakeModelList fake;
  FakeRouter router{fake};
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});
  std::shared_ptr<ActionRunner> runner;
  domain::Service service;
};

const std::string kModel = "org/qwen-Q4_K_M.gguf";

TEST_F(LlamaCppRunnerTest, LoadWaitsForLoadedAndReportsAFailedLoad) {
  router.readings({{{kModel, "loading"}}, {{kModel, "loading"}}, {{kModel, "loaded"}}});
  ASSERT_TRUE(run("job-load", "load", kModel));
  EXPECT_EQ(job("job-load").State, "succeeded");
  EXPECT_EQ(job("job-load").Metadata.at("runtimeStatus"), "loaded model");
  ASSERT_EQ(router.posted().size(), 1u);
  EXPECT_EQ(router.posted()[0], "/models/load {\"model\":\"org/qwen-Q4_K_M.gguf\"}");

  router.readings({{{kModel, "loading"}}, {{kModel, "failed"}}});
  auto st = run("job-load-2", "load", kModel);
  ASSERT_FALSE(st);
  EXPECT_EQ(failure(st.error()), "MODEL_ACTION_LOAD_FAILED: llama.cpp failed to load the model.");
  EXPECT_EQ(job("job-load-2").Metadata.at("errorCode"), "MODEL_ACTION_LOAD_FAILED");

  // Still loading when the wait ends.
  llamaCppTimings().LoadTimeout = std::chrono::milliseconds(20);
  router.readings({{{kModel, "loading"}}});
  EXPECT_EQ(failure(run("job-load-3", "load", kModel).error()),
            "MODEL_ACTION_REQUEST_FAILED: The llama.cpp model did not become loaded before the action timeout.");
}

TEST_F(LlamaCppRunnerTest, UnloadReleasesThePresetAliasesToo) {
  domain::Preset preset;
  preset.ID = "p1";
  preset.Slug = " fast ";
  preset.Name = "fast";
  preset.ModelID = "llamacpp/org/qwen-Q4_K_M.gguf";
  ASSERT_TRUE(state->PutPreset(ctx::background(), preset));
  router.readings({{{kModel, "loaded"}, {"@preset/fast", "loaded"}}, {{"@preset/fast", "loaded"}}, {}});
  ASSERT_TRUE(run("job-unload", "unload", kModel));
  EXPECT_EQ(job("job-unload").Metadata.at("runtimeStatus"), "unloaded model");
  EXPECT_EQ(router.posted(), (std::vector<std::string>{"/models/unload {\"model\":\"org/qwen-Q4_K_M.gguf\"}",
                                                       "/models/unload {\"model\":\"@preset/fast\"}"}));
}

TEST_F(LlamaCppRunnerTest, LifecycleRefusesModelsItCannotName) {
  struct Case {
    std::string model, want;
  } cases[] = {
      {"org/other.gguf", "llama.cpp model lifecycle requires a local model record for this service."},
      {"../escape.gguf", "llama.cpp model lifecycle requires a local model record for this service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ActionOptions o;
    o.Model = c.model;
    auto r = executor->Execute(ctx::background(), service, "load", o);
    EXPECT_EQ(failure(r), "MODEL_ACTION_UNSUPPORTED: " + c.want);
  }
  // The record names a different file than the one asked for.
  auto st = run("job-mismatch", "load", "org/qwen-Q8_0.gguf");
  EXPECT_EQ(failure(st.error()), "MODEL_ACTION_UNSUPPORTED: llama.cpp model and modelId do not identify the same cataloged model.");
  EXPECT_TRUE(router.posted().empty());
}

TEST(LlamaCppIDsTest, RuntimeModelIDRules) {
  for (std::string ok : {"model.gguf", "org/model-Q4_K_M.GGUF", "a/b_c:d.gguf"}) {
    EXPECT_TRUE(llamaCppRuntimeModelID(" " + ok + " ")) << ok;
  }
  for (std::string bad : {"", "../m.gguf", "/abs.gguf", "a//b.gguf", ".hidden.gguf", "a/-x.gguf", "with space.gguf",
                          "m.bin", "a\\b.gguf", "[x].gguf", "a/./b.gguf"}) {
    EXPECT_EQ(failure(llamaCppRuntimeModelID(bad)),
              "MODEL_ACTION_UNSUPPORTED: llama.cpp model actions require a managed relative GGUF model path.")
        << bad;
  }
}

TEST_F(LlamaCppRunnerTest, StartUpFillsMissingContextLengthsFromTheFiles) {
  halyx::testing::TempDir cache("halyx-cache");
  ASSERT_EQ(::mkdir(cache.file("llamacpp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cache.file("llamacpp/org").c_str(), 0700), 0);
  halyx::testing::GGUFWriter w;
  w.str("general.architecture", "qwen3")
      .u32("qwen3.block_count", 28)
      .u32("qwen3.attention.head_count", 16)
      .u32("qwen3.embedding_length", 1024)
      .u32("qwen3.context_length", 40960)
      .str("tokenizer.ggml.model", "gpt2");
  ASSERT_TRUE(w.write(cache.file("llamacpp/org/qwen-Q4_K_M.gguf")));

  auto n = ReconcileLlamaCppContextMetadata(ctx::background(), *state, cache.path());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto m = state->FindModel(ctx::background(), "llamacpp/org/qwen-Q4_K_M.gguf");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Metadata.at("contextLength"), 40960);
  // Known now: nothing more to write; a blank root reads nothing.
  EXPECT_EQ(*ReconcileLlamaCppContextMetadata(ctx::background(), *state, cache.path()), 0);
  EXPECT_EQ(*ReconcileLlamaCppContextMetadata(ctx::background(), *state, " "), 0);
}

TEST_F(LlamaCppRunnerTest, SyncFormsModelsFromShardsAndProjectorsAndPrunesTheRest) {
  halyx::testing::TempDir cache("halyx-cache");
  auto dir = [&](const std::string& rel) { ASSERT_EQ(::mkdir(cache.file(rel).c_str(), 0700), 0); };
  dir("llamacpp");
  dir("llamacpp/big");
  dir("llamacpp/vision");
  halyx::testing::GGUFWriter plain;
  plain.str("general.architecture", "llama").u32("llama.context_length", 4096);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(plain.write(cache.file("llamacpp/big/m-0000" + std::to_string(i) + "-of-00003.gguf")));
  }
  ASSERT_TRUE(plain.write(cache.file("llamacpp/vision/vl.gguf")));
  ASSERT_TRUE(halyx::testing::GGUFWriter().write(cache.file("llamacpp/vision/mmproj-vl-f16.gguf")));
  ASSERT_TRUE(plain.write(cache.file("llamacpp/with space.gguf")));
  executor->SetModelCacheDir(cache.path());

  // The stored record is no longer on disk; a pool still targets it.
  domain::InferencePool pool;
  pool.ID = "pool-lane";
  pool.Slug = "lane";
  pool.Name = "lane";
  domain::InferenceTarget t;
  t.ID = "t1";
  t.ModelID = "llamacpp/org/qwen-Q4_K_M.gguf";
  pool.Targets.push_back(t);
  ASSERT_TRUE(state->PutInferencePool(ctx::background(), domain::ApplyInferencePoolDefaults(pool)));

  ASSERT_TRUE(run("job-sync", "sync", ""));
  domain::Job j = job("job-sync");
  EXPECT_EQ(j.State, "succeeded");
  EXPECT_EQ(j.Metadata.at("installedModelCount"), 2);
  EXPECT_EQ(j.Metadata.at("skippedModelCount"), 1);
  EXPECT_EQ(j.Metadata.at("warningCode"), "MODEL_ACTION_STALE_MODELS_IN_USE");
  EXPECT_EQ(j.Metadata.at("blockedBalancerCount"), 1);

  auto split = state->FindModel(ctx::background(), "llamacpp/big/m-00001-of-00003.gguf");
  ASSERT_TRUE(split && *split);
  EXPECT_EQ((*split)->Metadata.at("contextLength"), 4096);
  auto vision = state->FindModel(ctx::background(), "llamacpp/vision/vl.gguf");
  ASSERT_TRUE(vision && *vision);
  EXPECT_EQ((*vision)->Metadata.at("projectorModelId"), "vision/mmproj-vl-f16.gguf");
  auto stale = state->FindModel(ctx::background(), "llamacpp/org/qwen-Q4_K_M.gguf");
  ASSERT_TRUE(stale && *stale);
  EXPECT_EQ((*stale)->Metadata.at("runtimeAvailable"), false);
}

// Records the order of removals while still removing the files.
class RemovalLog {
 public:
  RemovalLog() {
    saved_ = llamaCppFileOps();
    llamaCppFileOps().Remove = [this, inner = saved_.Remove](const std::string& path) {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
      return inner(path);
    };
  }
  ~RemovalLog() { llamaCppFileOps() = saved_; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  LlamaCppFileOps saved_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST_F(LlamaCppRunnerTest, DeletingASplitModelReleasesItThenRemovesTheFirstShardLast) {
  halyx::testing::TempDir cache("halyx-cache");
  ASSERT_EQ(::mkdir(cache.file("llamacpp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cache.file("llamacpp/big").c_str(), 0700), 0);
  halyx::testing::GGUFWriter plain;
  plain.str("general.architecture", "llama");
  std::vector<std::string> shards;
  for (int i = 1; i <= 3; ++i) {
    shards.push_back(cache.file("llamacpp/big/m-0000" + std::to_string(i) + "-of-00003.gguf"));
    ASSERT_TRUE(plain.write(shards.back()));
  }
  const std::string projector = cache.file("llamacpp/big/mmproj-m-f16.gguf");
  ASSERT_TRUE(plain.write(projector));
  executor->SetModelCacheDir(cache.path());
  const std::string id = "big/m-00001-of-00003.gguf";
  put_managed(id);
  service.State = std::string(domain::ServiceStateRunning);

  RemovalLog log;
  router.readings({{{id, "loaded"}}, {{id, "loaded"}}, {}});
  ASSERT_TRUE(run_on("job-del", "delete", id));
  EXPECT_EQ(router.posted(), (std::vector<std::string>{"/models/unload {\"model\":\"" + id + "\"}"}));
  EXPECT_EQ(log.paths(), (std::vector<std::string>{shards[1], shards[2], projector, shards[0]}));
  domain::Job j = job("job-del");
  EXPECT_EQ(j.State, "succeeded");
  EXPECT_EQ(j.Metadata.at("removedFileCount"), 4);
  EXPECT_EQ(j.Metadata.at("removedFile"), true);
  EXPECT_EQ(j.Metadata.at("removedProjectorFile"), true);
  auto gone = state->FindModel(ctx::background(), "llamacpp/" + id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(LlamaCppRunnerTest, DeleteRefusesForeignFilesAndRecordsBeforeTouchingAnything) {
  halyx::testing::TempDir cache("halyx-cache");
  halyx::testing::TempDir elsewhere("halyx-elsewhere");
  ASSERT_EQ(::mkdir(cache.file("llamacpp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cache.file("llamacpp/org").c_str(), 0700), 0);
  ASSERT_TRUE(halyx::testing::GGUFWriter().write(elsewhere.file("real.gguf")));
  ASSERT_EQ(::symlink(elsewhere.file("real.gguf").c_str(), cache.file("llamacpp/org/linked.gguf").c_str()), 0);
  ASSERT_TRUE(halyx::testing::GGUFWriter().write(cache.file("llamacpp/org/mine.gguf")));
  executor->SetModelCacheDir(cache.path());
  service.State = std::string(domain::ServiceStateStopped);
  put_managed("org/linked.gguf");
  put_managed("org/mine.gguf", false);

  RemovalLog log;
  struct Case {
    std::string model, want;
  } cases[] = {
      {"org/linked.gguf",
       "MODEL_ACTION_UNSUPPORTED: llama.cpp model actions require a managed relative GGUF model path."},
      {"org/mine.gguf",
       "MODEL_ACTION_UNSUPPORTED: llama.cpp model lifecycle requires a Halyx-managed model record for this service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto st = run_on("job-" + c.model, "delete", c.model);
    ASSERT_FALSE(st);
    EXPECT_EQ(failure(st.error()), c.want);
    auto m = state->FindModel(ctx::background(), "llamacpp/" + c.model);
    EXPECT_TRUE(m && *m);
  }
  EXPECT_TRUE(log.paths().empty());
  EXPECT_TRUE(exists(elsewhere.file("real.gguf")));
  EXPECT_TRUE(exists(cache.file("llamacpp/org/linked.gguf")));
  EXPECT_TRUE(exists(cache.file("llamacpp/org/mine.gguf")));
  EXPECT_TRUE(router.posted().empty());
}

TEST_F(LlamaCppRunnerTest, DeleteAsksTheServerOnlyWhenItMayHoldTheModel) {
  halyx::testing::TempDir cache("halyx-cache");
  executor->SetModelCacheDir(cache.path());
  const std::string id = "org/qwen-Q4_K_M.gguf";
  domain::Service down = service;
  down.BaseURL = "http://127.0.0.1:1/v1";
  struct Case {
    std::string state;
    bool reachable;
    bool with_file;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"stopped", false, true, ""},
      {"unknown", false, true, ""},
      {"running", false, true, "MODEL_ACTION_REQUEST_FAILED: Unable to reach the llama.cpp model API."},
      // No models folder at all: only the managed path is looked at.
      {"running", true, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.reachable ? " reachable" : " down"));
    if (c.with_file) {
      ASSERT_EQ(::mkdir(cache.file("llamacpp").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(cache.file("llamacpp/org").c_str(), 0700), 0);
      ASSERT_TRUE(halyx::testing::GGUFWriter().write(cache.file("llamacpp/" + id)));
    }
    put_managed(id);
    service = c.reachable ? service : down;
    service.State = c.state;
    const std::string job_id = "job-" + std::to_string(n++);
    auto st = run_on(job_id, "delete", id);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << failure(st.error());
      EXPECT_EQ(job(job_id).Metadata.at("removedFileCount"), c.with_file ? 1 : 0);
      EXPECT_EQ(job(job_id).Metadata.at("removedFile"), c.with_file);
      EXPECT_FALSE(exists(cache.file("llamacpp/" + id)));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(failure(st.error()), c.want);
      EXPECT_TRUE(exists(cache.file("llamacpp/" + id)));
    }
    std::filesystem::remove_all(cache.file("llamacpp"));
    service.BaseURL = fake.base_url() + "/v1";
  }
}

}  // namespace
}  // namespace halyx::modelactions
