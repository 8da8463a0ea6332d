// Model actions on an Ollama runtime run as jobs: a loopback Ollama server
// scripted per path, a real SQLite store and the real runner and registry.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/jobs/jobs.h"
#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/runner.h"
#include "internal/modellinks/ollama.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;

ModelListRoute handled(std::function<void(http::ResponseWriter&, http::Request&)> fn) {
  ModelListRoute r;
  r.kind = ModelListRoute::Kind::Handler;
  r.handler = std::move(fn);
  return r;
}

ModelListRoute json_reply(int status, std::string body) {
  return handled([status, body](http::ResponseWriter& w, http::Request&) { reply(w, status, body); });
}

std::string tags_of(std::initializer_list<std::pair<std::string, int64_t>> tags) {
  json::array models;
  for (const auto& [name, size] : tags) {
    models.push_back(json::object{{"name", name}, {"model", name}, {"size", size}, {"digest", "sha256:" + name},
                                  {"details", json::object{{"family", "llama"}, {"parameter_size", "8B"}}}});
  }
  return json::serialize(json::object{{"models", models}});
}

class OllamaRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    state = std::make_shared<store::SQLiteStore>(std::move(*opened));
    runner = NewActionRunner(ctx::background(), state, executor, registry);
    service.ID = "ollama";
    service.Name = "Ollama";
    service.Kind = std::string(domain::ProviderKindOllama);
    service.BaseURL = fake.base_url() + "/v1";
    service.Managed = true;
    service.Enabled = true;
    ASSERT_TRUE(state->PutProvider(ctx::background(), localProviderForService(service)));
    fake.route("/api/show", json_reply(200, R"({"capabilities":["completion"],"parameters":"temperature 0.7"})"));
  }
  void TearDown() override {
    runner->Close();
    (void)state->Close();
  }

  domain::Job queued(std::string id, std::string kind) {
    domain::Job job{std::move(id), std::move(kind), std::string(domain::JobStateQueued), 0, {}};
    EXPECT_TRUE(state->PutJob(ctx::background(), job));
    return job;
  }
  ActionRequest request(std::string job_id, std::string action, std::string model = "") {
    ActionRequest r;
    r.Job = queued(std::move(job_id), "model." + action);
    r.Service = service;
    r.Action = std::move(action);
    r.Model = std::move(model);
    return r;
  }
  domain::Job stored_job(const std::string& id) {
    auto j = state->FindJob(ctx::background(), id);
    EXPECT_TRUE(j && *j);
    return j && *j ? **j : domain::Job{};
  }
  std::optional<domain::Model> stored_model(const std::string& id) {
    auto m = state->FindModel(ctx::background(), id);
    EXPECT_TRUE(m);
    return m ? *m : std::nullopt;
  }
  domain::Model managed_model(const std::string& upstream) {
    domain::Model m = localModelForOllama(service, service.ID + "/" + upstream, upstream);
    auto st = state->PutModel(ctx::background(), m);
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }
  void pool_targeting(const std::string& slug, const std::string& model_id) {
    domain::InferencePool pool;
    pool.ID = "pool-" + slug;
    pool.Slug = slug;
    pool.Name = slug;
    pool.Enabled = true;
    domain::InferenceTarget t;
    t.ID = "t1";
    t.ModelID = model_id;
    t.Enabled = true;
    pool.Targets.push_back(t);
    ASSERT_TRUE(state->PutInferencePool(ctx::background(), domain::ApplyInferencePoolDefaults(pool)));
  }

  halyx::testing::TempDir dir{"halyx-modelactions"};
  std::shared_ptr<store::SQLiteStore> state;
  FakeModelList fake;
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});
  std::shared_ptr<jobs::Registry> registry = jobs::NewRegistry();
  std::shared_ptr<ActionRunner> runner;
  domain::Service service;
};

TEST_F(OllamaRunnerTest, PullRunsAsAJobAndSavesTheCanonicalModel) {
  domain::Job seen_at_pull;
  fake.route("/api/pull", handled([&](http::ResponseWriter& w, http::Request&) {
               seen_at_pull = stored_job("job-pull");
               reply(w, 200,
                     "{\"status\":\"pulling manifest\"}\n"
                     "{\"status\":\"downloading\",\"digest\":\"sha256:a\",\"total\":100,\"completed\":50}\n"
                     "{\"status\":\"success\"}\n");
             }));
  fake.route("/api/tags", json_reply(200, tags_of({{"llama3:latest", 4700000000}})));

  auto req = request("job-pull", "pull", "llama3");
  req.ModelID = "ollama/llama3";
  ASSERT_TRUE(runner->Run(ctx::background(), req));

  EXPECT_EQ(seen_at_pull.State, "running");
  EXPECT_EQ(seen_at_pull.Progress, 5);
  EXPECT_TRUE(seen_at_pull.Metadata.contains("startedAt"));
  domain::Job job = stored_job("job-pull");
  EXPECT_EQ(job.State, "succeeded");
  EXPECT_EQ(job.Progress, 100);
  EXPECT_TRUE(job.Metadata.contains("finishedAt"));
  EXPECT_EQ(job.Metadata.at("modelId"), "ollama/llama3:latest");
  EXPECT_EQ(job.Metadata.at("runtimeStatus"), "success");
  EXPECT_FALSE(job.Metadata.contains("downloadPhase"));

  auto model = stored_model("ollama/llama3:latest");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Metadata.at("managedBy"), "quav-halyx");
  EXPECT_EQ(model->Metadata.at("upstreamModelId"), "llama3:latest");
  EXPECT_EQ(model->Metadata.at("sizeBytes"), 4700000000);
  EXPECT_EQ(model->Metadata.at("parameterSize"), "8B");
  EXPECT_TRUE(model->IsLocal);
  auto provider = state->FindProvider(ctx::background(), "ollama");
  ASSERT_TRUE(provider && *provider);
  EXPECT_EQ((*provider)->Metadata.at("managedBy"), "quav-halyx");
}

TEST_F(OllamaRunnerTest, AJobCancelledMidPullStaysCancelled) {
  std::promise<void> cancelled;
  fake.route("/api/pull", handled([&](http::ResponseWriter& w, http::Request&) {
               w.header().set("Content-Type", "application/x-ndjson");
               w.write_header(200);
               (void)w.write("{\"status\":\"downloading\",\"total\":100,\"completed\":10}\n");
               (void)w.flush();
               // The cancel route: store the job cancelled, then stop its task.
               domain::Job job = stored_job("job-cancel");
               EXPECT_TRUE(state->PutJob(ctx::background(), jobs::MarkCancelled(job, timex::now())));
               registry->CancelJob("job-cancel");
               cancelled.set_value();
               (void)w.write("{\"status\":\"downloading\",\"total\":100,\"completed\":90}\n{\"status\":\"success\"}\n");
             }));
  fake.route("/api/tags", json_reply(200, tags_of({{"llama3:latest", 10}})));

  auto req = request("job-cancel", "pull", "llama3");
  EXPECT_TRUE(runner->Run(ctx::background(), req));
  cancelled.get_future().wait();
  domain::Job job = stored_job("job-cancel");
  EXPECT_EQ(job.State, "cancelled");
  EXPECT_FALSE(job.Metadata.contains("finishedAt"));
  EXPECT_FALSE(stored_model("ollama/llama3:latest"));
}

TEST_F(OllamaRunnerTest, ACancelledJobIsNeverWritten) {
  auto req = request("job-gone", "sync");
  domain::Job cancelled = jobs::MarkCancelled(req.Job, timex::now());
  ASSERT_TRUE(state->PutJob(ctx::background(), cancelled));
  EXPECT_TRUE(runner->Run(ctx::background(), req));
  EXPECT_EQ(stored_job("job-gone"), cancelled);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(OllamaRunnerTest, PullStreamFailuresAreCodedAndStored) {
  struct Case {
    std::string name, body, want;
    std::string runtime_status;
  };
  const std::vector<Case> cases = {
      {"error event", "{\"status\":\"pulling\"}\n{\"error\":\" no such model \"}\n",
       "MODEL_ACTION_REQUEST_FAILED: Ollama reported a model pull failure.", "no such model"},
      {"no success", "{\"status\":\"verifying\"}\n",
       "MODEL_ACTION_INVALID_RESPONSE: Ollama pull response ended before reporting success.", "verifying"},
      {"no events", "\n", "MODEL_ACTION_INVALID_RESPONSE: Ollama pull response did not include progress events.", ""},
      {"broken line", "{\"status\":\"pull\n",
       "MODEL_ACTION_INVALID_RESPONSE: Ollama returned an invalid pull progress response.", ""},
      {"over-long line", "{\"status\":\"" + std::string(maxOllamaPullEventBytes + 10, 'x') + "\"}\n",
       "MODEL_ACTION_INVALID_RESPONSE: Ollama returned an invalid pull progress response.", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("/api/pull", json_reply(200, c.body));
    std::string id = "job-fail-" + std::to_string(n++);
    auto st = runner->Run(ctx::background(), request(id, "pull", "llama3"));
    ASSERT_FALSE(st);
    EXPECT_EQ(failure(st.error()), c.want);
    domain::Job job = stored_job(id);
    EXPECT_EQ(job.State, "failed");
    EXPECT_EQ(job.Progress, 100);
    EXPECT_TRUE(job.Metadata.contains("finishedAt"));
    EXPECT_EQ(std::string(job.Metadata.at("errorCode").as_string()) + ": " +
                  std::string(job.Metadata.at("errorMessage").as_string()),
              c.want);
    if (!c.runtime_status.empty()) {
      EXPECT_EQ(job.Metadata.at("runtimeStatus"), json::value(c.runtime_status));
    }
  }
}

TEST_F(OllamaRunnerTest, SyncSkipsBrokenTagsAndKeepsReferencedStaleModels) {
  fake.route("/api/tags", json_reply(200, tags_of({{"llama3:latest", 10}, {"bad name", 10}, {"broken:1b", 10}})));
  fake.route("/api/show", handled([](http::ResponseWriter& w, http::Request& r) {
               auto body = http::read_all(*r.body);
               if (body && body->find("broken") != std::string::npos) return reply(w, 500, R"({"error":"boom"})");
               reply(w, 200, R"({"capabilities":["Completion ","vision","completion"]})");
             }));
  managed_model("gone:latest");
  managed_model("pooled:latest");
  pool_targeting("lane", "ollama/pooled:latest");

  ASSERT_TRUE(runner->Run(ctx::background(), request("job-sync", "sync")));
  domain::Job job = stored_job("job-sync");
  EXPECT_EQ(job.State, "succeeded");
  EXPECT_EQ(job.Metadata.at("installedModelCount"), 1);
  EXPECT_EQ(job.Metadata.at("skippedModelCount"), 2);
  EXPECT_EQ(job.Metadata.at("removedModelCount"), 1);
  EXPECT_EQ(job.Metadata.at("warningCode"), "MODEL_ACTION_STALE_MODELS_IN_USE");
  EXPECT_EQ(job.Metadata.at("blockedModelCount"), 1);
  EXPECT_EQ(job.Metadata.at("blockedBalancerCount"), 1);

  auto kept = stored_model("ollama/llama3:latest");
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::serialize(kept->Metadata.at("runtimeCapabilities")), R"(["completion","vision"])");
  EXPECT_FALSE(stored_model("ollama/gone:latest"));
  auto stale = stored_model("ollama/pooled:latest");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Metadata.at("runtimeAvailable"), false);
}

// Details that cannot be read mark only that model as broken: the sync goes
// on without it, as it does for a model whose details the server refuses.
TEST_F(OllamaRunnerTest, SyncSkipsModelsWhoseDetailsCannotBeRead) {
  fake.route("/api/tags", json_reply(200, tags_of({{"llama3:latest", 10}, {"garbled:1b", 10}, {"listless:1b", 10}})));
  fake.route("/api/show", handled([](http::ResponseWriter& w, http::Request& r) {
               auto body = http::read_all(*r.body);
               if (body && body->find("garbled") != std::string::npos) return reply(w, 200, "{\"capabilities\":[");
               if (body && body->find("listless") != std::string::npos) {
                 return reply(w, 200, R"({"capabilities":"completion"})");
               }
               reply(w, 200, R"({"capabilities":["completion"]})");
             }));

  ASSERT_TRUE(runner->Run(ctx::background(), request("job-sync", "sync")));
  domain::Job job = stored_job("job-sync");
  EXPECT_EQ(job.State, "succeeded");
  EXPECT_EQ(job.Metadata.at("installedModelCount"), 1);
  EXPECT_EQ(job.Metadata.at("skippedModelCount"), 2);
  EXPECT_TRUE(stored_model("ollama/llama3:latest"));
  EXPECT_FALSE(stored_model("ollama/garbled:1b"));
  EXPECT_FALSE(stored_model("ollama/listless:1b"));
}

TEST_F(OllamaRunnerTest, SyncKeepsHiddenFlagAndAliasesOfStoredRecords) {
  fake.route("/api/tags", json_reply(200, tags_of({{"llama3:latest", 10}})));
  domain::Model stored = managed_model("llama3:latest");
  stored.Hidden = true;
  stored.Aliases = {"fast"};
  ASSERT_TRUE(state->PutModel(ctx::background(), stored));
  ASSERT_TRUE(runner->Run(ctx::background(), request("job-sync", "sync")));
  auto saved = stored_model("ollama/llama3:latest");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Hidden);
  EXPECT_EQ(saved->Aliases, std::vector<std::string>{"fast"});
}

TEST_F(OllamaRunnerTest, DeletingAReferencedModelFailsAndTouchesNothing) {
  managed_model("llama3:latest");
  pool_targeting("lane", "ollama/llama3:latest");
  auto req = request("job-del", "delete", "llama3:latest");
  auto st = runner->Run(ctx::background(), req);
  ASSERT_FALSE(st);
  EXPECT_EQ(failure(st.error()), "MODEL_ACTION_MODEL_IN_USE: Model metadata is still used by routing resources.");
  domain::Job job = stored_job("job-del");
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Metadata.at("blockedBalancerCount"), 1);
  EXPECT_EQ(job.Metadata.at("blockedPresetCount"), 0);
  EXPECT_TRUE(stored_model("ollama/llama3:latest"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(OllamaRunnerTest, DeleteOfAnAbsentModelRemovesTheRecord) {
  managed_model("llama3:latest");
  fake.route("/api/delete", json_reply(404, R"({"error":"model not found"})"));
  ASSERT_TRUE(runner->Run(ctx::background(), request("job-del", "delete", "llama3:latest")));
  domain::Job job = stored_job("job-del");
  EXPECT_EQ(job.State, "succeeded");
  EXPECT_EQ(job.Metadata.at("runtimeStatus"), "model already absent");
  EXPECT_FALSE(stored_model("ollama/llama3:latest"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].method, "DELETE");
}

TEST_F(OllamaRunnerTest, DeletingALinkedModelRemovesOnlyTheLink) {
  namespace fs = std::filesystem;
  auto write = [](const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // Another application's Ollama store, with the model linked into the cache.
  const std::string source = dir.path() + "/other-app";
  const std::string cache = dir.path() + "/cache";
  const auto rel = modellinks::ollama_manifest_path_for_reference("llama3:latest");
  ASSERT_TRUE(rel);
  const std::string config(64, 'a'), layer(64, 'b');
  write(source + "/blobs/sha256-" + config, "{}");
  write(source + "/blobs/sha256-" + layer, "weights");
  write(source + "/" + *rel, R"({"schemaVersion":2,"config":{"digest":"sha256:)" + config +
                                 R"(","size":2},"layers":[{"digest":"sha256:)" + layer + R"(","size":7}]})");
  modellinks::Manager linker(modellinks::ManagerOptions{
      .CacheRoot = cache, .Specs = {{"ollama", "Ollama", source, "ollama", "ollama", "ollama"}}});
  auto linked = linker.Apply(ctx::background(), {"link", "ollama", {"llama3:latest"}});
  ASSERT_EQ(linked.Linked, 1) << linked.Results.at(0).Reason;
  ASSERT_TRUE(fs::exists(cache + "/ollama/" + *rel));

  executor->SetModelCacheDir(cache);
  managed_model("llama3:latest");
  ASSERT_TRUE(runner->Run(ctx::background(), request("job-del", "delete", "llama3:latest")));
  domain::Job job = stored_job("job-del");
  EXPECT_EQ(job.State, "succeeded");
  EXPECT_EQ(job.Metadata.at("removedLink"), true);
  EXPECT_FALSE(stored_model("ollama/llama3:latest"));
  // The cache no longer lists the model, so Ollama is not asked to delete it.
  EXPECT_FALSE(fs::exists(cache + "/ollama/" + *rel));
  EXPECT_TRUE(fake.requests().empty());
  // The other application keeps its model.
  EXPECT_TRUE(fs::exists(source + "/" + *rel));
  EXPECT_EQ(fs::file_size(source + "/blobs/sha256-" + layer), 7u);
  EXPECT_EQ(linker.Discover(ctx::background()).Candidates.at(0).State, "linkable");
}

TEST_F(OllamaRunnerTest, UnloadWaitsUntilTheModelLeavesMemory) {
  std::atomic<int> polls{0};
  fake.route("/api/generate", json_reply(200, "{}"));
  fake.route("/api/ps", handled([&](http::ResponseWriter& w, http::Request&) {
               // Resident on the first two checks, then gone.
               if (polls.fetch_add(1) < 2) return reply(w, 200, R"({"models":[{"name":"llama3:latest"}]})");
               reply(w, 200, R"({"models":[]})");
             }));
  auto saved = ollamaTimings();
  ollamaTimings().UnloadPollInterval = std::chrono::milliseconds(1);
  ASSERT_TRUE(runner->Run(ctx::background(), request("job-unload", "unload", "llama3")));
  EXPECT_EQ(polls.load(), 3);
  EXPECT_EQ(stored_job("job-unload").Metadata.at("runtimeStatus"), "unloaded model");

  // Still resident when the wait ends.
  polls = -1000;
  ollamaTimings().UnloadTimeout = std::chrono::milliseconds(30);
  auto st = runner->Run(ctx::background(), request("job-unload-2", "unload", "llama3"));
  ollamaTimings() = saved;
  ASSERT_FALSE(st);
  EXPECT_EQ(failure(st.error()),
            "MODEL_ACTION_REQUEST_FAILED: The Ollama model did not become unloaded before the action timeout.");
}

TEST_F(OllamaRunnerTest, UnloadAnswered404SucceedsOnlyWhenNotResident) {
  fake.route("/api/generate", json_reply(404, R"({"error":"not found"})"));
  fake.route("/api/ps", json_reply(200, R"({"models":[]})"));
  EXPECT_TRUE(executor->Execute(ctx::background(), service, "unload", ActionOptions{.Model = "llama3"}));
  fake.route("/api/ps", json_reply(200, R"({"models":[{"model":"llama3:latest"}]})"));
  auto r = executor->Execute(ctx::background(), service, "unload", ActionOptions{.Model = "llama3"});
  EXPECT_EQ(failure(r), "MODEL_ACTION_REQUEST_FAILED: Ollama model API rejected the action.");
}

TEST_F(OllamaRunnerTest, SyncRetriesWhileTheRuntimeStarts) {
  std::atomic<int> calls{0};
  fake.route("/api/tags", handled([&](http::ResponseWriter& w, http::Request&) {
               if (calls.fetch_add(1) < 2) return reply(w, 503, R"({"error":"starting"})");
               reply(w, 200, tags_of({}));
             }));
  auto saved = ollamaTimings();
  ollamaTimings().SyncRetryDelay = std::chrono::milliseconds(1);
  auto r = executor->Execute(ctx::background(), service, "sync", ActionOptions{});
  ollamaTimings() = saved;
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(r->Models.empty());
  EXPECT_TRUE(r->PruneMissingManagedModels);

  // A 4xx tag list is final.
  fake.route("/api/tags", json_reply(401, "{}"));
  EXPECT_EQ(failure(executor->Execute(ctx::background(), service, "sync", ActionOptions{})),
            "MODEL_ACTION_REQUEST_FAILED: Ollama model API rejected the action.");
}

TEST(OllamaRecordsTest, PullProgressAndCanonicalIDs) {
  EXPECT_EQ(ollamaPullProgress("downloading", 100, 50), 50);
  EXPECT_EQ(ollamaPullProgress("downloading", 100, 150), 95);
  EXPECT_EQ(ollamaPullProgress("downloading", 0, 50), 10);
  EXPECT_EQ(ollamaPullProgress("SUCCESS", 0, 0), 95);
  domain::Service s;
  s.ID = "ollama";
  EXPECT_EQ(canonicalOllamaPullModelID(s, "ollama/llama3", "llama3", "llama3:latest"), "ollama/llama3:latest");
  EXPECT_EQ(canonicalOllamaPullModelID(s, "", "llama3", "llama3:latest"), "ollama/llama3:latest");
  EXPECT_EQ(canonicalOllamaPullModelID(s, " mine ", "llama3", "llama3:latest"), "mine");
  EXPECT_EQ(canonicalOllamaPullModelID(s, "ollama/other", "llama3", "llama3:latest"), "ollama/other");
}

TEST(OllamaRecordsTest, CapabilitiesDecideFamilies) {
  domain::Service s;
  s.ID = "ollama";
  s.Kind = std::string(domain::ProviderKindOllama);
  auto families = [&](std::vector<std::string> caps, domain::Model* out = nullptr) {
    domain::Model m = localModelForOllama(s, "ollama/x:latest", "x:latest");
    applyOllamaCapabilities(m, "x:latest", caps);
    if (out) *out = m;
    std::string joined;
    for (const auto& f : m.EndpointFamilies) joined += (joined.empty() ? "" : ",") + f;
    return joined;
  };
  EXPECT_EQ(families({"completion"}), "openai.chat_completions,openai.responses,anthropic.messages");
  EXPECT_EQ(families({"embedding"}), "openai.embeddings");
  domain::Model image;
  families({"image"}, &image);
  EXPECT_TRUE(image.Hidden);
  EXPECT_EQ(image.Metadata.at("runtimeAvailable"), false);
  domain::Model decision;
  EXPECT_EQ(families({"decision", "vision"}, &decision), "evaluation.systemone");
  EXPECT_EQ(json::serialize(decision.Metadata.at("decision")),
            R"({"vision":true,"maxQuestions":64,"maxOptions":26,"maxScoreLevels":26})");
}

TEST(TransferRateTest, SmoothsOverThreeSecondWindows) {
  const timex::Time t0 = timex::Time::from_unix_nano(int64_t{1'700'000'000} * 1'000'000'000);
  JobTransferRate rate;
  auto at = [&](int64_t seconds, json::value bytes) {
    auto out = rate.enrich(json::object{{"downloadedBytes", bytes}}, t0 + std::chrono::seconds(seconds));
    EXPECT_TRUE(out.contains("updatedAt"));
    const auto* bps = out.if_contains("bytesPerSecond");
    return bps ? bps->as_int64() : int64_t{-1};
  };
  EXPECT_EQ(at(0, int64_t{0}), -1);
  EXPECT_EQ(at(1, int64_t{5'000'000}), -1);  // inside the window: no sample
  EXPECT_EQ(at(3, int64_t{30'000'000}), 10'000'000);
  EXPECT_EQ(at(6, int64_t{90'000'000}), 13'000'000);
  EXPECT_EQ(at(7, 1.5e9), -1);                // a float is no byte count
  EXPECT_EQ(at(8, int64_t{1}), -1);           // fewer bytes restart the rate
  EXPECT_EQ(clampProgress(-5), 0);
  EXPECT_EQ(clampProgress(150), 100);
}

}  // namespace
}  // namespace halyx::modelactions
