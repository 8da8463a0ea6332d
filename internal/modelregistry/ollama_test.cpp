#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/modelregistry/registry.h"
#include "testing/loopback/loopback.h"

namespace halyx::modelregistry {
namespace {

using namespace std::chrono_literals;

const char kCatalog[] = R"({"models":[
  {"name":"llama3","description":"Meta Llama 3","tags":[
    {"tag":"instruct-8b","size":"4.7GB"},{"tag":"8b-instruct","size":"4.7 gb"},{"tag":"8b","size":"4.7GB",
     "model_info":{"contextWindow":" 8K ","parameters":"8B","quantization":"Q4_K_M",
                   "shape":{"arch":"llama","block_count":32,"rope":2.5,"neg":-1,"name":"x"}}},
    {"tag":"latest","size":"4.7GB"},{"tag":"Latest","size":"1B"}]},
  {"name":"Llama3","description":"duplicate"},
  {"name":"qwen3-coder","description":"coder"},
  {"name":"my-qwen3","description":"fork"},
  {"name":"qwen3","description":"Qwen 3","tags":[{"tag":"latest","size":"500MB"}]},
  {"name":"ns/with space","tags":[]}]})";

struct FakeCatalogHost {
  std::mutex mu;
  int status = 200;
  std::string cacheControl = "public, max-age=600";
  std::vector<std::string> log;  // If-None-Match of each request
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    log.push_back(r.header.get("If-None-Match") + "|" + r.header.get("User-Agent"));
    if (status != 200) {
      w.write_header(status);
      return;
    }
    w.header().set("Cache-Control", cacheControl);
    if (r.header.get("If-None-Match") == "\"c1\"") {
      w.write_header(304);
      return;
    }
    w.header().set("ETag", "\"c1\"");
    w.write_header(200);
    (void)w.write(kCatalog);
  }};
  size_t requests() {
    std::lock_guard lock(mu);
    return log.size();
  }
  void set_status(int s) {
    std::lock_guard lock(mu);
    status = s;
  }
};

struct OllamaFixture : ::testing::Test {
  FakeCatalogHost host;
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-01T00:00:00Z"));
  OllamaSearcher searcher{nullptr, host.server.base_url() + "/v1/ollama-models.json", clock, "https://lib.example/"};
  ctx::Context c = ctx::background();
};

std::vector<std::string> ids(const std::vector<ModelSearchResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.ID);
  return out;
}

TEST_F(OllamaFixture, MaxAgeKeepsTheCopyFreshThenRevalidates) {
  ASSERT_TRUE(searcher.Search(c, "qwen3", 0));
  EXPECT_EQ(host.log.front(), "|Quav-Halyx-Runtime/1.0");
  clock->advance(9min + 59s);
  ASSERT_TRUE(searcher.Search(c, "qwen3", 0));
  EXPECT_EQ(host.requests(), 1u);
  clock->advance(1s);
  auto again = searcher.Search(c, "qwen3", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(host.requests(), 2u);
  EXPECT_EQ(host.log.back(), "\"c1\"|Quav-Halyx-Runtime/1.0");
  EXPECT_EQ(ids(*again), (std::vector<std::string>{"qwen3", "qwen3-coder", "my-qwen3"}));
}

TEST_F(OllamaFixture, StaleCopyServedForADayThenTheErrorReturns) {
  ASSERT_TRUE(searcher.Search(c, "llama3", 0));
  host.set_status(503);
  clock->advance(2h);
  EXPECT_TRUE(searcher.Search(c, "llama3", 0));
  EXPECT_EQ(host.requests(), 2u);
  clock->advance(59s);
  EXPECT_TRUE(searcher.Search(c, "llama3", 0));
  EXPECT_EQ(host.requests(), 2u);  // retried only after 60 s
  clock->advance(1s);
  EXPECT_TRUE(searcher.Search(c, "llama3", 0));
  EXPECT_EQ(host.requests(), 3u);
  clock->set(clock->now().add(23h));
  auto late = searcher.Search(c, "llama3", 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "registry returned HTTP 503");
  EXPECT_FALSE(searcher.Search(c, "llama3", 0));
  EXPECT_EQ(host.requests(), 5u);  // every call tries again
}

TEST_F(OllamaFixture, FailuresWithoutACopyPauseAMinuteUnlessTheCallerCancelled) {
  host.set_status(500);
  auto [cancelled, cancel] = ctx::with_cancel(c);
  cancel();
  EXPECT_FALSE(searcher.Search(cancelled, "x", 0));
  EXPECT_FALSE(searcher.Search(c, "x", 0));
  size_t asked = host.requests();
  clock->advance(59s);
  auto held = searcher.Search(c, "x", 0);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "registry returned HTTP 500");
  EXPECT_EQ(host.requests(), asked);
  clock->advance(1s);
  host.set_status(200);
  EXPECT_TRUE(searcher.Search(c, "x", 0));
}

TEST(OllamaCatalog, SearchOrdersByScore) {
  auto models = *parseOllamaCatalogJSON(kCatalog);
  ASSERT_EQ(models.size(), 5u);  // "Llama3" repeats "llama3"
  EXPECT_EQ(models[0].Tags.size(), 4u);  // "Latest" repeats "latest"
  auto split = searchOllamaCatalog(models, "https://lib.example", "llama3:8b", 0);
  EXPECT_EQ(ids(split), (std::vector<std::string>{"llama3:8b", "llama3:8b-instruct", "llama3:instruct-8b"}));
  EXPECT_EQ(split[0].SizeBytes, 4700000000);
  EXPECT_EQ(split[0].Metadata.at("contextWindow"), "8K");
  EXPECT_TRUE(searchOllamaCatalog(models, "", ":latest", 0).empty());  // not split, scored whole
  auto whole = searchOllamaCatalog(models, "https://lib.example/", "llama3", 1);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].Metadata.at("defaultTag"), "latest");
  EXPECT_EQ(whole[0].URL, "https://lib.example/library/llama3");
  EXPECT_EQ(searchOllamaCatalog(models, "https://lib.example", "with space", 0)[0].URL,
            "https://lib.example/library/ns/with%20space");
}

TEST(OllamaCatalog, Sizes) {
  struct Case {
    const char* text;
    int64_t bytes;
  } cases[] = {{"4.7GB", 4700000000}, {"1.2 gb", 1200000000}, {"500MB", 500000000}, {"12", 12}, {"n/a", 0}, {"", 0}};
  for (const auto& tc : cases) EXPECT_EQ(parseOllamaSizeBytes(tc.text), tc.bytes) << tc.text;
}

TEST_F(OllamaFixture, PublicTagsAndShapes) {
  EXPECT_TRUE(*searcher.PublicTag(c, "library/llama3"));
  EXPECT_FALSE(*searcher.PublicTag(c, "Llama3"));
  EXPECT_FALSE(*searcher.PublicTag(c, "llama3:70b"));
  auto shape = searcher.TagShape(c, "llama3:8b");
  ASSERT_TRUE(shape && *shape);
  EXPECT_EQ((*shape)->Arch, "llama");
  EXPECT_EQ((*shape)->Values, (std::map<std::string, int64_t>{{"block_count", 32}}));
  EXPECT_FALSE(*searcher.TagShape(c, "llama3:latest"));

  Registry empty({});
  EXPECT_EQ(PublicOllamaTag(&empty, c, "llama3").error().message(), "ollama catalog is unavailable");
  EXPECT_EQ(OllamaShape(nullptr, c, "llama3").error().message(), "ollama catalog is unavailable");
}

}  // namespace
}  // namespace halyx::modelregistry
