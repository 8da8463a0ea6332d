#include <mutex>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/http/fakes.h"
#include "internal/modellibraryapi/install_candidates.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modellibraryapi {
namespace {

namespace json = boost::json;
using R = modelregistry::ModelSearchResult;

// The Hub search belongs to another package; this one answers from a list
// and records what it was asked.
class hubList : public modelregistry::Searcher {
 public:
  std::string Source() const override { return "huggingface"; }
  errs::Result<std::vector<R>> Search(const ctx::Context&, std::string_view query, int limit) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("{}/{}", query, limit));
    return results;
  }
  std::mutex mu;
  std::vector<R> results;
  std::vector<std::string> calls;
};

boost::json::object installed() {
  return {{"runtimeInstall", {{"strategy", "path"}, {"executable", "/usr/bin/x"}}}};
}

domain::Service service(std::string id, std::string kind, std::string state, bool isInstalled = true) {
  domain::Service s;
  s.ID = id;
  s.Name = "";
  s.Kind = std::move(kind);
  s.State = std::move(state);
  s.Enabled = true;
  if (isInstalled) s.Metadata = installed();
  return s;
}

struct CandidateSearch : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"))));
  std::mutex mu;
  int libraryRequests = 0;
  testing::LoopbackServer library{[this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lock(mu);
    ++libraryRequests;
    w.write_header(200);
    (void)w.write(R"({"models":[{"name":"qwen3","description":"Qwen 3","tags":[{"tag":"latest","size":"500MB"}]}]})");
  }};
  std::shared_ptr<hubList> hub = std::make_shared<hubList>();
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-01T10:00:00Z"));
  std::shared_ptr<ModelLibraryAPI> api;
  std::string raw;

  void SetUp() override {
    auto registry = std::make_shared<modelregistry::Registry>(std::vector<std::shared_ptr<modelregistry::Searcher>>{
        hub, std::make_shared<modelregistry::OllamaSearcher>(nullptr, library.base_url() + "/c.json", nullptr,
                                                             "https://lib.example")});
    api = std::make_shared<ModelLibraryAPI>(
        Deps{.Registry = registry, .Store = db, .Recommendations = db, .Clock = clock});
  }
  void put(const domain::Service& s) { ASSERT_TRUE(db->PutService(ctx::background(), s)); }
  int get(std::string target) {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("GET", std::move(target)).build();
    api->searchModelInstallCandidates(w, r);
    raw = w.body();
    return w.code();
  }
  json::object body() { return json::parse(raw).as_object(); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto reply = body();
    for (const auto& c : reply.at("data").as_array()) out.emplace_back(c.at("id").as_string());
    return out;
  }
};

R hubResult(std::string id, std::vector<std::string> files, std::string recommended) {
  R r{.Source = "huggingface", .ID = id, .Name = id};
  r.Metadata["libraryName"] = "mlx";
  json::array list;
  for (auto& f : files) list.emplace_back(f);
  r.Metadata["ggufFiles"] = std::move(list);
  r.Metadata["recommendedGGUFFile"] = recommended;
  return r;
}

TEST_F(CandidateSearch, InterleavesServicesPagesAndRecordsRecommendationsOnce) {
  put(service("mlx", "mlx", "running"));
  put(service("llamacpp", "llamacpp", "running"));
  hub->results = {hubResult("org/r1", {"r1.Q4_K_M.gguf", "r1.Q8_0.gguf"}, "r1.Q8_0.gguf"),
                  hubResult("org/r2", {"r2.Q4_K_M.gguf"}, "r2.Q4_K_M.gguf")};
  ASSERT_EQ(get("/s?q=r"), 200) << raw;
  // The store lists services by id: llama.cpp first.
  EXPECT_EQ(ids(), (std::vector<std::string>{"llamacpp:org/r1/r1.Q4_K_M.gguf", "mlx:org/r1", "llamacpp:org/r1/r1.Q8_0.gguf",
                                             "mlx:org/r2", "llamacpp:org/r2"}));
  auto data = body().at("data").as_array();
  EXPECT_EQ(data[0].at("name"), "org/r1 Q4_K_M");
  EXPECT_FALSE(data[0].as_object().contains("recommended"));
  EXPECT_EQ(data[2].at("recommended"), true);
  EXPECT_EQ(json::serialize(data[2].at("installAction")),
            R"({"action":"pull","serviceId":"llamacpp","model":"org/r1/r1.Q8_0.gguf","modelId":"llamacpp/org/r1/r1.Q8_0.gguf",)"
            R"("source":"huggingface","repository":"org/r1","file":"r1.Q8_0.gguf","revision":"main"})");
  EXPECT_EQ(json::serialize(data[1].at("installAction")),
            R"({"action":"pull","serviceId":"mlx","model":"org/r1","modelId":"mlx/org/r1","source":"huggingface","repository":"org/r1","revision":"main"})");
  // In the services' own order: the best result of every runtime before the lesser ones of any.
  std::vector<std::string> interleaved;
  for (const auto& c : modelInstallCandidates(hub->results, {service("mlx", "mlx", "running"),
                                                              service("llamacpp", "llamacpp", "running")}))
    interleaved.push_back(c.ID);
  EXPECT_EQ(interleaved, (std::vector<std::string>{"mlx:org/r1", "llamacpp:org/r1/r1.Q4_K_M.gguf", "mlx:org/r2",
                                                   "llamacpp:org/r1/r1.Q8_0.gguf", "llamacpp:org/r2"}));
  EXPECT_EQ(hub->calls, std::vector<std::string>{"r/51"});
  EXPECT_EQ(libraryRequests, 0);  // no Ollama runtime: the library is not asked

  auto recorded = db->ListModelRecommendations(ctx::background());
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 2u);

  clock->advance(std::chrono::hours(1));
  ASSERT_EQ(get("/s?q=r&limit=2&offset=1"), 200);
  EXPECT_EQ(ids(), (std::vector<std::string>{"mlx:org/r1", "llamacpp:org/r1/r1.Q8_0.gguf"}));
  EXPECT_EQ(body().at("hasMore"), true);
  ASSERT_EQ(get("/s?q=r&offset=450&limit=50"), 200);
  EXPECT_EQ(hub->calls.back(), "r/501");
  EXPECT_EQ(raw, "{\"data\":[]}\n");
  ASSERT_EQ(get("/s?q=r"), 200);
  auto again = db->ListModelRecommendations(ctx::background());
  ASSERT_TRUE(again);
  for (const auto& rec : *again)
    EXPECT_EQ(timex::format_rfc3339nano(rec.RecommendedAt), "2026-03-01T10:00:00Z") << rec.ModelID;
}

TEST_F(CandidateSearch, StoppedRuntimesAndRuntimeScopes) {
  put(service("llamacpp", "llamacpp", "stopped"));
  put(service("ollama", "ollama", "stopped", false));  // in the catalogue, not installed
  hub->results = {hubResult("org/r1", {}, "r1.Q4_K_M.gguf")};

  ASSERT_EQ(get("/s?q=r1"), 200) << raw;
  auto c = body().at("data").at(0).as_object();
  EXPECT_EQ(c.at("installUnavailableReason"), "RUNTIME_STOPPED");
  EXPECT_FALSE(c.contains("installAction"));
  EXPECT_EQ(libraryRequests, 0);

  ASSERT_EQ(get("/s?q=r1&runtimes=installed"), 200) << raw;
  c = body().at("data").at(0).as_object();
  EXPECT_FALSE(c.contains("installUnavailableReason"));
  EXPECT_EQ(c.at("runtimeSetup"), "start");
  EXPECT_EQ(c.at("installAction").at("prepareRuntime"), true);

  // "available" adds the catalogue's Ollama runtime (not MLX: it needs macOS).
  ASSERT_EQ(get("/s?q=qwen&runtimes=%20available%20"), 200) << raw;
  EXPECT_EQ(ids(), (std::vector<std::string>{"llamacpp:org/r1", "ollama:qwen3"}));
  auto o = body().at("data").at(1).as_object();
  EXPECT_EQ(o.at("runtimeSetup"), "install");
  EXPECT_EQ(o.at("model"), "qwen3:latest");
  EXPECT_EQ(o.at("installAction").at("modelId"), "ollama/qwen3:latest");
}

TEST_F(CandidateSearch, OllamaProviderAndClusterPurpose) {
  domain::Provider p;
  p.ID = "home-ollama";
  p.Kind = "ollama";
  p.Enabled = true;
  p.BaseURL = " http://127.0.0.1:11434 ";
  ASSERT_TRUE(db->PutProvider(ctx::background(), p));
  ASSERT_EQ(get("/s?q=qwen"), 200) << raw;
  EXPECT_TRUE(hub->calls.empty());
  EXPECT_EQ(ids(), std::vector<std::string>{"home-ollama:qwen3"});
  EXPECT_EQ(json::serialize(body().at("data").at(0).at("installAction")),
            R"({"action":"pull","serviceId":"home-ollama","model":"qwen3:latest","modelId":"home-ollama/qwen3:latest"})");

  hub->results = {hubResult("org/m", {}, ""), R{.Source = "huggingface", .ID = "org/g", .Tags = {"mlx", "gguf"}}};
  ASSERT_EQ(get("/s?q=m&purpose=cluster"), 200) << raw;
  EXPECT_EQ(ids(), std::vector<std::string>{"mlx:org/m"});
  EXPECT_FALSE(body().at("data").at(0).as_object().contains("installAction"));
  EXPECT_EQ(body().at("data").at(0).at("serviceName"), "MLX");
}

TEST_F(CandidateSearch, RefusalsAndNothingToSearch) {
  struct Case {
    const char* target;
    int status;
    const char* message;
  } cases[] = {
      {"/s?q=", 400, "Model search query is required."},
      {"/s?q=a&offset=451", 400, "Model search offset must be between 0 and 450."},
      {"/s?q=a&purpose=Cluster", 400, "Choose a valid model search purpose."},
      {"/s?q=a&runtimes=all", 400, "Choose installed or available model search runtimes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(c.target), c.status);
    EXPECT_NE(raw.find(c.message), std::string::npos) << raw;
  }
  ASSERT_EQ(get("/s?q=a"), 200);
  EXPECT_EQ(raw, "{\"data\":[]}\n");
  EXPECT_TRUE(hub->calls.empty());
}

TEST(InstallCandidate, LlamaCppReasonsAndMLXRefusals) {
  auto llama = service("llamacpp", "llamacpp", "running");
  auto mlx = service("mlx", "mlx", "running");
  R split{.Source = "huggingface", .ID = "org/split"};
  split.Metadata["ggufSplitOnly"] = true;
  R none{.Source = "huggingface", .ID = "org/none"};
  struct Case {
    R result;
    const char* reason;
  } cases[] = {{split, "SPLIT_GGUF_ONLY"}, {none, "NO_GGUF_FILES"}};
  for (const auto& c : cases) {
    auto got = modelInstallCandidatesForService(c.result, llama);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].InstallUnavailableReason, c.reason);
    EXPECT_TRUE(got[0].Model.empty());
    EXPECT_FALSE(got[0].InstallAction);
  }
  EXPECT_FALSE(modelInstallCandidate(R{.Source = "huggingface", .ID = "org/x", .Tags = {"mlx", "gguf"}}, mlx));
  EXPECT_FALSE(modelInstallCandidate(R{.Source = "ollama", .ID = "qwen3"}, llama));
  auto one = llamaCppModelInstallCandidates(hubResult("org/one", {"one.Q4_0.gguf"}, "one.Q4_0.gguf"), llama);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ID, "llamacpp:org/one");
}

}  // namespace
}  // namespace halyx::modellibraryapi
