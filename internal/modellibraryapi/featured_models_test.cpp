#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/http/fakes.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modellibraryapi {
namespace {

namespace json = boost::json;

const char kFeatured[] = R"({"schema_version":1,"generated_at":"2026-01-01T00:00:00Z",
  "collections":[
    {"id":"starter","title":"Starter","description":"First steps","models":["llama","qwen"]},
    {"id":"mlx-only","title":"Apple","models":["mlxonly"]}],
  "models":[
    {"id":"llama","name":"Llama","summary":"Small","downloads":500,"capabilities":["tools"],
     "installs":[{"runtime":"ollama","model":"llama3"},
                 {"runtime":"llamacpp","repository":"org/repo","file":"m.gguf","projector":"p.gguf","quantization":"Q4_K_M","size_bytes":7}]},
    {"id":"qwen","name":"Qwen","installs":[{"runtime":"llamacpp","repository":"org/qwen"}]},
    {"id":"mlxonly","name":"M","installs":[{"runtime":"mlx","repository":"org/m"}]}]})";

struct FeaturedRoute : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"))));
  // The catalogue document and the Hub's model information (not found) in one server.
  testing::LoopbackServer host{[](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/featured.json") return w.write_header(404);
    w.write_header(200);
    (void)w.write(kFeatured);
  }};
  std::shared_ptr<featuredmodels::Catalog> featured = std::make_shared<featuredmodels::Catalog>(
      featuredmodels::Options{.URL = host.base_url() + "/featured.json", .HubBaseURL = host.base_url() + "/hub"});
  std::string raw;

  void TearDown() override { featured->Close(); }
  void put(std::string id, std::string kind, std::string state) {
    domain::Service s;
    s.ID = id;
    s.Kind = kind;
    s.State = state;
    s.Enabled = true;
    s.Metadata = {{"runtimeInstall", {{"strategy", "path"}, {"executable", "/usr/bin/x"}}}};
    ASSERT_TRUE(db->PutService(ctx::background(), s));
  }
  int get(std::string target, std::shared_ptr<featuredmodels::Catalog> catalog) {
    ModelLibraryAPI api{Deps{.Store = db, .Featured = std::move(catalog)}};
    http::RecordingWriter w;
    auto r = http::RequestBuilder("GET", std::move(target)).build();
    api.listFeaturedModels(w, r);
    raw = w.body();
    return w.code();
  }
};

TEST_F(FeaturedRoute, ResolvesInstallsOnTheServicesOfThisMachine) {
  ASSERT_EQ(get("/v1/featured-models", nullptr), 200);
  EXPECT_EQ(raw, "{\"data\":[]}\n");
  ASSERT_EQ(get("/v1/featured-models", featured), 200);
  EXPECT_EQ(raw, "{\"data\":[],\"generatedAt\":\"2026-01-01T00:00:00Z\"}\n");  // nothing installed

  put("ollama", "ollama", "running");
  put("llamacpp", "llamacpp", "running");
  ASSERT_EQ(get("/v1/featured-models", featured), 200) << raw;
  auto data = json::parse(raw).at("data").as_array();
  ASSERT_EQ(data.size(), 1u);  // no MLX runtime: the Apple collection is left out
  EXPECT_EQ(data[0].at("description"), "First steps");
  const auto& llama = data[0].at("models").at(0).as_object();
  EXPECT_FALSE(llama.contains("downloads"));
  const auto& installs = llama.at("installs").as_array();
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(json::serialize(installs[0]),
            R"({"id":"ollama:featured:llama","name":"Llama","description":"Small","url":"https://ollama.com/library/llama3:latest",)"
            R"("downloads":500,"source":"ollama","serviceId":"ollama","serviceName":"quav-halyx-ollama","serviceKind":"ollama",)"
            R"("model":"llama3:latest","modelId":"ollama/llama3:latest","recommended":true,)"
            R"("installAction":{"action":"pull","serviceId":"ollama","model":"llama3:latest","modelId":"ollama/llama3:latest"}})");
  EXPECT_EQ(json::serialize(installs[1].at("installAction")),
            R"({"action":"pull","serviceId":"llamacpp","model":"org/repo/m.gguf","modelId":"llamacpp/org/repo/m.gguf",)"
            R"("source":"huggingface","repository":"org/repo","file":"m.gguf","revision":"main",)"
            R"("projector":{"source":"huggingface","repository":"org/repo","file":"p.gguf","revision":"main"}})");
  EXPECT_EQ(installs[1].at("url"), "https://huggingface.co/org/repo");
  EXPECT_EQ(installs[1].at("sizeBytes"), 7);
  EXPECT_EQ(data[0].at("models").at(1).at("installs").at(0).at("model"), "org/qwen");
}

TEST_F(FeaturedRoute, StoppedServicesSetupScopesAndRecommendation) {
  put("ollama", "ollama", "stopped");
  put("llamacpp", "llamacpp", "running");
  ASSERT_EQ(get("/v1/featured-models", featured), 200) << raw;
  auto installs = json::parse(raw).at("data").at(0).at("models").at(0).at("installs").as_array();
  EXPECT_EQ(installs[0].at("installUnavailableReason"), "RUNTIME_STOPPED");
  EXPECT_FALSE(installs[0].as_object().contains("installAction"));
  // The first candidate that is ready without setup is the recommended one.
  EXPECT_FALSE(installs[0].as_object().contains("recommended"));
  EXPECT_EQ(installs[1].at("recommended"), true);

  ASSERT_EQ(get("/v1/featured-models?runtimes=installed", featured), 200) << raw;
  installs = json::parse(raw).at("data").at(0).at("models").at(0).at("installs").as_array();
  EXPECT_EQ(installs[0].at("runtimeSetup"), "start");
  EXPECT_EQ(installs[0].at("installAction").at("prepareRuntime"), true);
  EXPECT_FALSE(installs[0].as_object().contains("recommended"));
  EXPECT_EQ(installs[1].at("recommended"), true);

  EXPECT_EQ(get("/v1/featured-models?runtimes=all", featured), 400);
  EXPECT_NE(raw.find("Choose installed or available model search runtimes."), std::string::npos);
}

}  // namespace
}  // namespace halyx::modellibraryapi
