// The MLX parallel-request advice over a real SQLite store, with a model
// dimensions cache whose fetch the test lets finish when it chooses.
#include "internal/runtimemodelsapi/concurrency_recommendations.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/modelmetadata/modelmetadata.h"
#include "internal/store/store.h"
#include "testing/fakehub/fakehub.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::runtimemodelsapi {
namespace {

constexpr int64_t GB = 1000000000;

// A dimensions cache whose one fetch waits for the test's release.
class FakeExtractor : public placement::DimsExtractor {
 public:
  errs::Result<fitcalc::ModelDims> Extract(const ctx::Context&, std::string_view, std::string_view repository,
                                             std::string_view revision, std::string_view, std::string_view,
                                             uint64_t) override {
    std::unique_lock lock(mu_);
    ++fetches_;
    fetched_.push_back(std::string(repository) + "@" + std::string(revision));
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    cache_[std::string(repository)] = dims;
    ++finished_;
    cv_.notify_all();
    return dims;
  }
  std::optional<fitcalc::ModelDims> ExtractCached(std::string_view, std::string_view repository, std::string_view,
                                                    std::string_view, std::string_view, uint64_t file_bytes) override {
    std::lock_guard lock(mu_);
    auto it = cache_.find(std::string(repository));
    if (it == cache_.end()) return std::nullopt;
    auto out = it->second;
    if (file_bytes > 0) out.WeightSource = fitcalc::WeightSource{.FileBytes = file_bytes};
    return out;
  }
  bool wait_fetches(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return fetches_ >= n; });
  }
  void release_and_wait() {
    std::unique_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_ == fetches_; });
  }
  int fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  std::vector<std::string> fetched() {
    std::lock_guard lock(mu_);
    return fetched_;
  }

  fitcalc::ModelDims dims{.NLayers = 36, .NKVHeads = 8, .HeadDim = 128, .MaxContext = 40960,
                          .WeightSource = {.FileBytes = uint64_t{2} * GB}};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, fitcalc::ModelDims> cache_;
  std::vector<std::string> fetched_;
  int fetches_ = 0, finished_ = 0;
  bool released_ = false;
};

TEST(ConcurrencyContexts, Table) {
  struct Case {
    int64_t max, assumed;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 0, {4096, 16384}},           {8192, 8192, {4096, 8192}},
      {2048, 0, {2048}},               {32768, 32768, {4096, 16384, 32768}},
      {8192, 16384, {4096, 8192}},     {32768, 12288, {4096, 12288, 16384, 32768}},
  };
  for (const auto& c : cases) EXPECT_EQ(concurrencyContexts(c.max, c.assumed), c.want) << c.max << "/" << c.assumed;
}

TEST(ConcurrencyAdvice, SourcesAndAdaptiveReport) {
  domain::Model m;
  m.ID = "mlx/mlx-community/Qwen3-4B-4bit";
  m.ProviderID = "mlx";
  EXPECT_EQ(mlxModelSource(m), (std::pair<std::string, std::string>{"mlx-community/Qwen3-4B-4bit", "main"}));
  m.Metadata["sourceRevision"] = " abc ";
  EXPECT_EQ(mlxModelSource(m).second, "abc");
  m.ID = "mlx/Qwen3-4B-4bit";
  EXPECT_EQ(mlxModelSource(m).first, "");
  m.ID = "mlx/a/b/c";
  EXPECT_EQ(repositoryFromModel(m), "");
  m.Metadata["contextLength"] = "8192";
  EXPECT_EQ(modelMaxContext(m), 8192);

  auto held = adaptiveConcurrencyReport(std::nullopt, 0);
  EXPECT_EQ(held.StaticCapacity, 1);
  EXPECT_EQ(held.LastChange, "held");
  AdaptiveConcurrencyState other{.EffectiveCap = 2, .RecommendedCap = 2, .StaticCapacity = 8, .Ceiling = 8,
                                 .LastChange = "decreased", .Reason = "latency"};
  EXPECT_EQ(adaptiveConcurrencyReport(other, 4).Reason, "no_recent_success");
  other.StaticCapacity = 4;
  other.ChangedAt = timex::Time::from_unix_nano(1767225600123456789);
  auto taken = adaptiveConcurrencyReport(other, 4);
  EXPECT_EQ(taken.EffectiveCap, 2);
  EXPECT_EQ(taken.ChangedAt, "2026-01-01T00:00:00Z");
}

class AdvisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    state = std::make_shared<store::SQLiteStore>(std::move(*opened));
    advisor = std::make_unique<ConcurrencyAdvisor>(ConcurrencyAdviceDeps{
        .Store = state,
        .Extractor = extractor,
        .HostTotalMemory = [this](const ctx::Context&) {
          ++memory_reads;
          return int64_t{64} * GB;
        },
        .AutoConcurrency = [] { return localconcurrency::Auto{.MLX = 4}; },
    });
    services = {domain::Service{.ID = "mlx", .Kind = "mlx"}, domain::Service{.ID = "ollama", .Kind = "ollama"}};
    for (const auto& id : {"mlx/mlx-community/Qwen3-4B-4bit", "mlx/mlx-community/Other-4bit"}) {
      domain::Model m;
      m.ID = id;
      m.ProviderID = "mlx";
      m.Metadata["contextLength"] = 32768;
      models.push_back(m);
    }
  }
  void TearDown() override {
    advisor->Close();
    (void)state->Close();
  }
  loadedmodels::Report listing() {
    loadedmodels::Report r;
    r.LoadedModels = {
        {.ServiceID = "mlx", .ModelID = models[0].ID, .RuntimeModel = "q", .State = "loaded"},
        {.ServiceID = "mlx", .ModelID = models[1].ID, .RuntimeModel = "o", .State = "loaded"},
        {.ServiceID = "mlx", .ModelID = models[0].ID, .RuntimeModel = "q", .State = "loading"},
        {.ServiceID = "ollama", .ModelID = models[0].ID, .RuntimeModel = "q", .State = "loaded"},
    };
    return advisor->enrichLoadedMLXRecommendations(ctx::background(), r, services, models);
  }

  halyx::testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> state;
  std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>();
  std::unique_ptr<ConcurrencyAdvisor> advisor;
  std::vector<domain::Service> services;
  std::vector<domain::Model> models;
  int memory_reads = 0;
};

TEST_F(AdvisorTest, MissingDimensionsStartOneFetchThenTheCacheGivesContexts) {
  auto first = listing();
  const auto& rec = first.LoadedModels[0].ConcurrencyRecommendation;
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->Available);
  EXPECT_EQ(rec->UnavailableReason, "metadata_unavailable");
  EXPECT_EQ(rec->CurrentParallelRequests, 4);
  EXPECT_EQ(rec->UsableMemoryBytes, uint64_t(64 * GB) * 66 / 100);
  EXPECT_EQ(rec->CeilingSource, "66% of unified memory");
  EXPECT_EQ(first.LoadedModels[0].ContextLength, 32768);
  EXPECT_EQ(first.LoadedModels[0].ContextSource, "model_maximum");
  ASSERT_TRUE(first.LoadedModels[0].AdaptiveConcurrency.has_value());
  EXPECT_EQ(first.LoadedModels[0].AdaptiveConcurrency->StaticCapacity, 4);
  // Entries of other kinds and states are left as they were.
  for (size_t i : {2u, 3u}) {
    EXPECT_FALSE(first.LoadedModels[i].ConcurrencyRecommendation.has_value()) << i;
    EXPECT_EQ(first.LoadedModels[i].ContextLength, 0) << i;
  }
  // Two models missing, two listings: one fetch for the whole server.
  ASSERT_TRUE(extractor->wait_fetches(1));
  (void)listing();
  EXPECT_EQ(extractor->fetches(), 1);
  EXPECT_EQ(extractor->fetched(), std::vector<std::string>{"mlx-community/Qwen3-4B-4bit@main"});
  extractor->release_and_wait();

  auto filled = listing();
  const auto& ready = filled.LoadedModels[0].ConcurrencyRecommendation;
  ASSERT_TRUE(ready && ready->Available) << (ready ? ready->UnavailableReason : "none");
  std::vector<int64_t> lengths;
  std::vector<int64_t> highlighted;
  for (const auto& fit : ready->Contexts) {
    lengths.push_back(fit.ContextLength);
    if (fit.Highlighted) highlighted.push_back(fit.ContextLength);
    EXPECT_GE(fit.MemoryFit, 1);
    EXPECT_LE(fit.Recommended, 32);
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{4096, 16384, 32768}));
  EXPECT_EQ(highlighted, std::vector<int64_t>{32768});
  EXPECT_GT(ready->Contexts[0].Recommended, ready->Contexts[2].Recommended);
  // The memory ceiling is computed once for the process.
  EXPECT_EQ(memory_reads, 1);
}

TEST_F(AdvisorTest, ActivePlacementAndNoMemory) {
  domain::Provider provider;
  provider.ID = "mlx";
  provider.Name = "MLX";
  provider.Kind = "mlx";
  ASSERT_TRUE(state->PutProvider(ctx::background(), provider));
  ASSERT_TRUE(state->PutModel(ctx::background(), models[0]));
  domain::ModelPlacementState placed;
  placed.ModelID = models[0].ID;
  placed.ActivePlan = domain::ModelPlacementPlan{};
  placed.ActivePlan->ContextLength = 12288;
  ASSERT_TRUE(state->PutModelPlacementState(ctx::background(), placed));
  auto [length, source] = advisor->loadedModelContext(ctx::background(), models[0], 32768);
  EXPECT_EQ(length, 12288);
  EXPECT_EQ(source, "active_placement");

  auto none = buildMLXConcurrencyRecommendation(extractor->dims, 0, "total system memory", 32768, 32768,
                                                "model_maximum", 1, 1, "local", true);
  EXPECT_EQ(none.UnavailableReason, "memory_unavailable");
  EXPECT_TRUE(none.Contexts.empty());
}

// The service's own extractor against a loopback Hub: the first listing
// starts the fetch of the model's configuration, a later one shows contexts.
TEST_F(AdvisorTest, LoadedMLXModelGetsItsDimensionsFromTheHub) {
  testing_support::FakeHub hub;
  hub.add_repo("mlx-community/Qwen3-4B-4bit", "a");
  hub.add_file("mlx-community/Qwen3-4B-4bit", "config.json",
               testing_support::FakeHub::File{.content = R"({"model_type": "qwen3", "num_hidden_layers": 36,
                 "num_attention_heads": 32, "num_key_value_heads": 8, "head_dim": 128,
                 "max_position_embeddings": 40960, "num_params": 4000000000,
                 "quantization_config": {"bits": 4, "group_size": 64}})"});
  httpclient::Options options;
  options.tls.extra_ca_pem = hub.ca_pem();
  auto hubDims = std::make_shared<modelmetadata::Extractor>(std::make_shared<httpclient::Client>(std::move(options)));
  ConcurrencyAdvisor live(ConcurrencyAdviceDeps{
      .Store = state,
      .Extractor = hubDims,
      .HubBaseURL = hub.base_url(),
      .HostTotalMemory = [](const ctx::Context&) { return int64_t{64} * GB; },
      .AutoConcurrency = [] { return localconcurrency::Auto{.MLX = 4}; },
  });
  loadedmodels::Report r;
  r.LoadedModels = {{.ServiceID = "mlx", .ModelID = models[0].ID, .RuntimeModel = "q", .State = "loaded"}};

  auto first = live.enrichLoadedMLXRecommendations(ctx::background(), r, services, models);
  EXPECT_EQ(first.LoadedModels[0].ConcurrencyRecommendation->UnavailableReason, "metadata_unavailable");
  // Joins the background fetch (or reads what it cached).
  ASSERT_TRUE(hubDims->Extract(ctx::background(), hub.base_url(), "mlx-community/Qwen3-4B-4bit", "main", "", "mlx", 0));

  auto filled = live.enrichLoadedMLXRecommendations(ctx::background(), r, services, models);
  const auto& ready = filled.LoadedModels[0].ConcurrencyRecommendation;
  ASSERT_TRUE(ready && ready->Available) << (ready ? ready->UnavailableReason : "none");
  EXPECT_EQ(ready->Contexts.size(), 3u);
  EXPECT_EQ(hub.file_requests().size(), 1u);
  live.Close();
}

}  // namespace
}  // namespace halyx::runtimemodelsapi
