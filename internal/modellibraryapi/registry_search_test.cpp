#include "internal/modellibraryapi/registry_search.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "testing/loopback/loopback.h"

namespace halyx::modellibraryapi {
namespace {

// The Hub search is another package's searcher; this one answers from a list.
class listSearcher : public modelregistry::Searcher {
 public:
  std::string Source() const override { return "huggingface"; }
  errs::Result<std::vector<modelregistry::ModelSearchResult>> Search(const ctx::Context&, std::string_view query,
                                                                     int limit) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("{}/{}", query, limit));
    if (down) return errs::fail(errs::New("dial tcp: secret-host.internal refused"));
    return std::vector<modelregistry::ModelSearchResult>{{.Source = "huggingface", .ID = "org/repo", .Name = "repo"}};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool down = false;
};

struct RegistrySearch : ::testing::Test {
  std::mutex mu;
  int status = 200;
  int catalogRequests = 0;
  testing::LoopbackServer library{[this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lock(mu);
    ++catalogRequests;
    w.write_header(status);
    if (status == 200) (void)w.write(R"({"models":[{"name":"qwen3","description":"Qwen 3","tags":[{"tag":"latest","size":"500MB"}]}]})");
  }};
  std::shared_ptr<listSearcher> hub = std::make_shared<listSearcher>();
  std::shared_ptr<modelregistry::Registry> registry = std::make_shared<modelregistry::Registry>(
      std::vector<std::shared_ptr<modelregistry::Searcher>>{
          hub, std::make_shared<modelregistry::OllamaSearcher>(nullptr, library.base_url() + "/catalog.json", nullptr,
                                                               "https://lib.example/")});
  ModelLibraryAPI api{Deps{.Registry = registry}};
  std::string raw;

  int get(std::string target) {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("GET", std::move(target)).build();
    api.searchModelRegistry(w, r);
    raw = w.body();
    return w.code();
  }
  void ollamaDown() {
    std::lock_guard lock(mu);
    status = 503;
  }
};

TEST_F(RegistrySearch, RefusesBadParameters) {
  struct Case {
    const char* target;
    const char* message;
  } cases[] = {
      {"/s", "Model search query is required."},
      {"/s?q=%20%20&query=%20", "Model search query is required."},
      {"/s?q=a&limit=0", "Model search limit must be between 1 and 50."},
      {"/s?q=a&limit=51", "Model search limit must be between 1 and 50."},
      {"/s?q=a&limit=ten", "Model search limit must be between 1 and 50."},
      {"/s?q=a&limit=%205", "Model search limit must be between 1 and 50."},
      {"/s?q=a&source=HuggingFace", "Model search source is not supported."},
      {"/s?q=a&source=ollama,civitai", "Model search source is not supported."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(c.target), 400);
    EXPECT_NE(raw.find(fmt::format(R"("message":"{}")", c.message)), std::string::npos) << raw;
  }
  EXPECT_TRUE(hub->calls.empty());
}

TEST_F(RegistrySearch, SearchesSourcesInOrderOnce) {
  ASSERT_EQ(get("/s?q=%20%20&query=%20qwen%20&limit=%20%20&source=huggingface&source=ollama,huggingface"), 200) << raw;
  EXPECT_EQ(hub->calls, std::vector<std::string>{"qwen/20"});
  EXPECT_TRUE(raw.starts_with(R"({"data":[{"source":"huggingface","id":"org/repo","name":"repo"},{"source":"ollama","id":"qwen3")"))
      << raw;
  EXPECT_EQ(raw.find("warnings"), std::string::npos);

  ASSERT_EQ(get("/s?q=qwen&source=all,ollama&limit=7"), 200);
  EXPECT_EQ(hub->calls.size(), 1u);  // "all" beside a named source searches that source alone
  ASSERT_EQ(get("/s?q=nothing-like-it&source=ollama"), 200);
  EXPECT_EQ(raw, "{\"data\":[]}\n");
}

TEST_F(RegistrySearch, FailedSourcesBecomeWarningsOrA502WithoutCauses) {
  ollamaDown();
  ASSERT_EQ(get("/s?q=qwen"), 200) << raw;
  EXPECT_NE(raw.find(R"("warnings":[{"code":"MODEL_REGISTRY_SOURCE_UNAVAILABLE","source":"ollama",)"
                     R"("messageKey":"warning.model.registry.source.unavailable"}])"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find(R"("id":"org/repo")"), std::string::npos);

  hub->down = true;
  ASSERT_EQ(get("/s?q=qwen&refresh=true"), 502) << raw;
  EXPECT_NE(raw.find(R"("code":"MODEL_REGISTRY_REQUEST_FAILED")"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("details":{"sources":["huggingface","ollama"]})"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("secret-host"), std::string::npos);
  EXPECT_EQ(raw.find("503"), std::string::npos);
}

TEST(RegistrySearchDetailed, ReportsUnconfiguredAndFailedSources) {
  auto hub = std::make_shared<listSearcher>();
  hub->down = true;
  modelregistry::Registry registry({hub});
  auto c = ctx::background();
  EXPECT_EQ(registry.SearchDetailed(c, {.Query = "  "}).error().message(), "model search query is required");
  auto report = registry.SearchDetailed(c, {.Query = " q ", .Limit = 0});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Failures.size(), 2u);
  EXPECT_EQ(report->Failures[0].Err.message(), "search huggingface registry: dial tcp: secret-host.internal refused");
  EXPECT_EQ(report->Failures[1].Err.message(), "model registry source ollama is not configured");
  EXPECT_EQ(hub->calls, std::vector<std::string>{"q/20"});
}

TEST(RegistrySearchMetadata, Readers) {
  struct Quant {
    const char* file;
    const char* want;
  } quants[] = {{"model.Q4_K_M.gguf", "Q4_K_M"}, {"model-q8_0.gguf", "Q8_0"}, {"model-Q4KM.gguf", ""},
                {"modelQ4_K_M.gguf", ""},         {"x-iq3_xxs.gguf", "IQ3_XXS"}, {"x bf16.gguf", "BF16"}};
  for (const auto& q : quants) EXPECT_EQ(ggufQuantization(q.file), q.want) << q.file;

  using R = modelregistry::ModelSearchResult;
  struct Mlx {
    R result;
    bool want;
  } mlx[] = {
      {R{.ID = "a/b", .Tags = {"mlx", "gguf"}}, false},
      {R{.ID = "a/b", .Tags = {" GGUF ", "mlx"}}, false},
      {R{.ID = "a/b", .Tags = {"DFlash"}}, true},
      {R{.ID = " MLX-Community/Some-Model"}, true},
      {R{.ID = "a/b", .Metadata = {{"libraryName", " MLX "}}}, true},
      {R{.ID = "a/b", .Metadata = {{"libraryName", "transformers"}}}, false},
  };
  for (const auto& m : mlx) EXPECT_EQ(mlxCompatibleModelSearchResult(m.result), m.want) << m.result.ID;

  EXPECT_EQ(compactMetadataStrings({" a.gguf", "A.GGUF", "", "b.gguf "}), (std::vector<std::string>{"a.gguf", "b.gguf"}));
  boost::json::object meta{{"ggufFiles", boost::json::array{" x.gguf", 3, "X.gguf", "y.gguf"}}, {"other", "x.gguf"}};
  EXPECT_EQ(modelSearchStringListMetadata(meta, "ggufFiles"), (std::vector<std::string>{"x.gguf", "y.gguf"}));
  EXPECT_TRUE(modelSearchStringListMetadata(meta, "other").empty());

  EXPECT_EQ(*modelSearchOffset(" "), 0);
  EXPECT_EQ(*modelSearchOffset("450"), 450);
  EXPECT_FALSE(modelSearchOffset("451"));
  EXPECT_TRUE(modelSearchRefresh(" True "));
  EXPECT_FALSE(modelSearchRefresh("yes"));
}

}  // namespace
}  // namespace halyx::modellibraryapi
