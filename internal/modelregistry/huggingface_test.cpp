#include <algorithm>
#include <mutex>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "internal/modelregistry/registry.h"
#include "testing/loopback/loopback.h"

namespace halyx::modelregistry {
namespace {

// A Hub model list on loopback: answers by the request's filter/author and
// logs every query.
struct FakeModelListHost {
  std::mutex mu;
  std::vector<std::string> log;
  int status = 200;
  std::string big;
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::string scope;
    {
      std::lock_guard lock(mu);
      log.push_back(r.raw_query);
      if (!big.empty()) {
        w.write_header(status);
        (void)w.write(big);
        return;
      }
      if (status != 200) {
        w.write_header(status);
        return;
      }
    }
    auto q = r.query();
    scope = q.get("author") + "|" + q.get("filter");
    std::string body;
    if (scope == "|gguf") {
      body = R"([{"modelId":"o/m-GGUF","downloads":5,"likes":2,"tags":["gguf"],"pipeline_tag":"text-generation",
                  "lastModified":"2026-01-02T03:04:05Z","siblings":[{"rfilename":"m-Q8_0.gguf"},
                  {"rfilename":"m-Q4_K_M.gguf"},{"rfilename":"mmproj-m-f16.gguf"},{"rfilename":" m-Q4_K_M.GGUF"}]},
                 {"id":"o/split","siblings":[{"rfilename":"m-00001-of-00002.gguf"},{"rfilename":"m-00002-of-00002.gguf"}]}])";
    } else if (scope == "|") {
      body = R"([{"id":"O/M-gguf","createdAt":"2025-01-01T00:00:00Z"},{"id":"o/plain"},{"likes":1}])";
    } else {
      body = R"([{"id":"mlx-community/m-4bit","library_name":"mlx"},{"id":"x/)" + q.get("filter") + R"("}])";
    }
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write(body);
  }};
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return log;
  }
};

std::vector<std::string> result_ids(const std::vector<ModelSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.ID);
  return out;
}

TEST(HuggingFaceSearchTest, TargetKindsChooseTheScopesAndResultsMergeByID) {
  struct Case {
    std::vector<std::string> kinds;
    size_t requests;
    std::vector<std::string> want;
  } cases[] = {
      {{"llamacpp"}, 2, {"o/m-GGUF", "o/split", "o/plain"}},
      {{}, 1, {"O/M-gguf", "o/plain"}},
      {{"ollama"}, 1, {"O/M-gguf", "o/plain"}},
      {{"mlx"}, 3, {"mlx-community/m-4bit", "x/", "x/mlx", "x/dflash"}},
      {{"mlx", "llamacpp"}, 5, {"o/m-GGUF", "o/split", "o/plain", "mlx-community/m-4bit", "x/", "x/mlx", "x/dflash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds.size());
    FakeModelListHost host;
    HuggingFaceSearcher s(nullptr, host.server.base_url() + "/");
    auto found = s.SearchForTargets(ctx::background(), " qwen ", 20, c.kinds);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(host.requests().size(), c.requests);
    EXPECT_EQ(result_ids(*found), c.want);
  }
}

TEST(HuggingFaceSearchTest, RequestShapeAndGGUFRecommendation) {
  FakeModelListHost host;
  HuggingFaceSearcher s(nullptr, host.server.base_url());
  auto found = s.SearchForTargets(ctx::background(), "https://huggingface.co/owner/name/tree/main", 7, {"llamacpp"});
  ASSERT_TRUE(found) << found.error().message();
  // Keys in alphabetical order, the seven expansions in their order. The
  // scopes are searched at once, so the GGUF scope's request may come in any
  // place.
  const std::string gguf =
      "direction=-1&expand=lastModified&expand=createdAt&expand=likes&expand=tags&expand=pipeline_tag&"
      "expand=library_name&expand=siblings&filter=gguf&limit=7&search=owner%2Fname&sort=downloads";
  const auto requests = host.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), gguf), requests.end()) << ::testing::PrintToString(requests);
  const auto& m = found->at(0);
  EXPECT_EQ(m.URL, host.server.base_url() + "/o/m-GGUF");
  EXPECT_EQ(m.Metadata.at("recommendedGGUFFile"), "m-Q4_K_M.gguf");
  EXPECT_EQ(boost::json::serialize(m.Metadata.at("ggufFiles")), R"(["m-Q4_K_M.gguf","m-Q8_0.gguf"])");
  EXPECT_EQ(m.Metadata.at("pipelineTag"), "text-generation");
  EXPECT_EQ(m.Downloads, 5);
  ASSERT_TRUE(m.UpdatedAt);
  const auto& split = found->at(1);
  EXPECT_FALSE(split.Metadata.contains("recommendedGGUFFile"));
  EXPECT_EQ(split.Metadata.at("ggufSplitOnly"), true);
}

TEST(HuggingFaceSearchTest, ScoresAndQueryForms) {
  EXPECT_EQ(recommendedGGUFFiles({"m-Q4_1.gguf", "m-Q3_K_M.gguf"}),
            (std::vector<std::string>{"m-Q3_K_M.gguf", "m-Q4_1.gguf"}));
  std::vector<std::string> ten;
  for (auto q : {"q2", "q3", "q4_0", "q5", "q6", "q8_0", "f16", "f32", "iq2", "iq4"}) ten.push_back(std::string("m-") + q + ".gguf");
  EXPECT_EQ(recommendedGGUFFiles(ten).size(), 8u);
  EXPECT_TRUE(recommendedGGUFFiles({"mtp-m.gguf", "m.bin"}).empty());
  EXPECT_EQ(huggingFaceSearchQuery(" https://HuggingFace.co/a%20b/c/x ", "https://huggingface.co"), "a b/c");
  EXPECT_EQ(huggingFaceSearchQuery("https://example.com/a/b", "https://huggingface.co"), "https://example.com/a/b");
  EXPECT_EQ(huggingFaceSearchQuery("https://huggingface.co/a", "https://huggingface.co"), "https://huggingface.co/a");
  EXPECT_EQ(huggingFaceSearchQuery(" llama ", "https://huggingface.co"), "llama");
}

TEST(RegistrySearchTest, FailuresArePerSourceAndBodiesAreBounded) {
  FakeModelListHost host;
  auto hf = std::make_shared<HuggingFaceSearcher>(nullptr, host.server.base_url());
  Registry registry({hf});
  EXPECT_EQ(registry.SearchDetailed(ctx::background(), SearchRequest{.Query = "  "}).error().message(),
            "model search query is required");
  EXPECT_TRUE(host.requests().empty());

  auto report = registry.SearchDetailed(ctx::background(), SearchRequest{.Query = "m", .Limit = 0});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->SuccessfulSources, (std::vector<std::string>{"huggingface"}));
  ASSERT_EQ(report->Failures.size(), 1u);
  EXPECT_EQ(report->Failures[0].Source, "ollama");
  EXPECT_EQ(report->Failures[0].Err.message(), "model registry source ollama is not configured");
  EXPECT_NE(host.requests()[0].find("limit=20"), std::string::npos);
  EXPECT_EQ(registry.Search(ctx::background(), SearchRequest{.Query = "m"}).error().message(),
            "model registry source ollama is not configured");

  {
    std::lock_guard lock(host.mu);
    host.status = 429;
  }
  report = registry.SearchDetailed(ctx::background(), SearchRequest{.Query = "m", .Sources = {"huggingface"}});
  ASSERT_EQ(report->Failures.size(), 1u);
  EXPECT_EQ(report->Failures[0].Err.message(), "search huggingface registry: registry returned HTTP 429");

  {
    std::lock_guard lock(host.mu);
    host.big = std::string(maxRegistryResponseBytes + 1, ' ');
  }
  report = registry.SearchDetailed(ctx::background(), SearchRequest{.Query = "m", .Sources = {"huggingface"}});
  ASSERT_EQ(report->Failures.size(), 1u);
  EXPECT_EQ(report->Failures[0].Err.message(), "search huggingface registry: registry response exceeded 4194304 bytes");
}

}  // namespace
}  // namespace halyx::modelregistry
