#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/modelpricing/pricing.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelpricing {
namespace {

using namespace std::chrono_literals;

const char kRemote[] = R"({"schema_version":1,"generated_at":"2026-02-01T00:00:00Z","cost_unit":"usd_per_million_tokens",
  "counts":{"models":3},
  "providers":{
    "anthropic":{"claude-sonnet-9-20260101":{"input":3,"output":15},"claude-sonnet-9":{"input":2,"output":10}},
    "OpenAI":{"GPT-Remote":{"input":1,"output":4,"max_output":4096},
              "bad-tier":{"input":1,"output":1,"tiers":[{"above_context":0,"input":1,"output":1}]}}}})";

// A catalogue host serving one document with an entity tag and answering 304
// to a request that carries it.
struct FakeHost {
  std::mutex mu;
  std::string body = kRemote;
  std::string etag = "\"v1\"";
  int status = 200;
  std::vector<std::string> ifNoneMatch;
  std::atomic<int> requests{0};
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    ++requests;
    std::string inm = r.header.get("If-None-Match");
    ifNoneMatch.push_back(inm);
    if (status != 200) {
      w.write_header(status);
      return;
    }
    if (!inm.empty() && inm == etag) {
      w.write_header(304);
      return;
    }
    w.header().set("ETag", etag);
    w.write_header(200);
    (void)w.write(body);
  }};
  std::string url() const { return server.base_url() + "/v1/prices.json"; }
};

struct Fixture : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"))));
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-02-02T00:00:00Z"));
  FakeHost host;

  std::unique_ptr<Catalog> catalog(std::shared_ptr<store::ModelPriceStore> st) {
    return std::make_unique<Catalog>(Options{.URL = host.url(), .Store = std::move(st), .Now = clock});
  }
};

TEST_F(Fixture, StartsFromTheSeedThenTheFetchedCopyAndRevalidates) {
  auto c = ctx::background();
  auto first = catalog(db);
  auto seed = first->snapshot(c);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->Origin, "seed");
  EXPECT_GT(seed->Models, 10);

  auto fetched = first->Refresh(c);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ((*fetched)->Origin, "remote");
  EXPECT_EQ((*fetched)->ETag, "\"v1\"");
  EXPECT_EQ((*fetched)->Models, 3);  // the entry with a tier at 0 is dropped
  EXPECT_EQ(host.ifNoneMatch.back(), "");  // the seed is never revalidated
  auto stored = db->LoadModelPriceCatalog(c);
  EXPECT_EQ(stored->Artifact, kRemote);
  EXPECT_EQ(stored->ETag, "\"v1\"");
  first.reset();

  // A restart starts from the stored copy and revalidates it.
  auto second = catalog(db);
  EXPECT_EQ(second->snapshot(c)->Origin, "stored");
  clock->advance(1h);
  auto revalidated = second->Refresh(c);
  ASSERT_TRUE(revalidated);
  EXPECT_EQ(host.ifNoneMatch.back(), "\"v1\"");
  EXPECT_EQ((*revalidated)->Origin, "stored");
  EXPECT_EQ((*revalidated)->FetchedAt, clock->now());
  EXPECT_EQ(second->Price(c, "openai", "gpt-remote")->Output, 4);
  EXPECT_EQ(second->MaxOutputTokens(c, "openai", "gpt-remote"), 4096);
}

TEST_F(Fixture, AStaleTableRefreshesInTheBackgroundAtMostHourly) {
  auto c = ctx::background();
  {
    std::lock_guard lock(host.mu);
    host.status = 503;
  }
  auto cat = catalog(db);
  auto waitFor = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (host.requests.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return host.requests.load();
  };
  // The seed is weeks old: the first lookup answers at once and starts a refresh.
  EXPECT_EQ(cat->PriceWithSource(c, "openai", "gpt-4o").second, "published");
  EXPECT_EQ(waitFor(1), 1);
  cat->Close();  // joins the background refresh

  // After a failed attempt the next one waits an hour.
  auto paused = catalog(db);
  ASSERT_FALSE(paused->Refresh(c));
  clock->advance(59min);
  paused->PriceWithSource(c, "openai", "gpt-4o");
  paused->Close();
  EXPECT_EQ(host.requests.load(), 2);

  auto due = catalog(db);
  ASSERT_FALSE(due->Refresh(c));
  clock->advance(1h);
  due->PriceWithSource(c, "openai", "gpt-4o");
  EXPECT_EQ(waitFor(4), 4);
}

TEST_F(Fixture, BadDocumentsLeaveTheCurrentTableInService) {
  auto c = ctx::background();
  auto cat = catalog(db);
  ASSERT_TRUE(cat->Refresh(c));
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"schema_version":2,"cost_unit":"usd_per_million_tokens","providers":{}})", 200,
       "modelpricing: unsupported schema version: 2"},
      {R"({"schema_version":1,"cost_unit":"usd","providers":{}})", 200,
       "modelpricing: unsupported cost unit: \"usd\""},
      {R"({"schema_version":1,"cost_unit":"usd_per_million_tokens","providers":{"p":{"m":{"input":10001}}}})", 200,
       "modelpricing: catalog has no priced models"},
      {R"({"schema_version":1,"cost_unit":"usd_per_million_tokens","counts":"3","providers":{}})", 200, "counts"},
      {"", 500, "modelpricing: catalog responded 500"},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lock(host.mu);
      host.body = tc.body;
      host.status = tc.status;
      host.etag = "\"other\"";
    }
    auto r = cat->Refresh(c);
    ASSERT_FALSE(r) << tc.body;
    EXPECT_NE(r.error().message().find(tc.error), std::string::npos) << r.error().message();
    EXPECT_EQ(cat->snapshot(c)->ETag, "\"v1\"");
  }
  EXPECT_TRUE(errs::is(parse(cases[0].body, "remote").error(), ErrSchemaVersion));
}

TEST_F(Fixture, OverridesWinAndPersist) {
  auto c = ctx::background();
  auto cat = catalog(db);
  ASSERT_TRUE(cat->ReplaceOverrides(c, {{"", "GPT-4o", 1, 2}, {"OpenAI", "gpt-4o ", 3, 4}}));
  EXPECT_EQ(cat->PriceWithSource(c, "openai", "gpt-4o").first.Input, 3);
  EXPECT_EQ(cat->PriceWithSource(c, "openai", "gpt-4o").second, "override");
  EXPECT_EQ(cat->PriceWithSource(c, "azure", "gpt-4o").first.Input, 1);
  EXPECT_EQ(cat->PriceWithSource(c, "anthropic", "claude-opus-4-20250514").second, "published");

  for (const auto& bad : std::vector<Override>{{"", " ", 1, 1}, {"p", "m", 10000.5, 1}, {"p", "m", -1, 1},
                                               {"p", std::string("m\0x", 3), 1, 1}}) {
    auto st = cat->ReplaceOverrides(c, {{"p", "ok", 0, 10000}, bad});
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::is(st.error(), ErrInvalidOverride)) << st.error().message();
  }
  EXPECT_EQ(cat->Overrides(c).size(), 2u);
  // A restart reads them back from the store, normalised.
  auto again = catalog(db);
  auto listed = again->Overrides(c);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ProviderID, "");
  EXPECT_EQ(listed[1].ProviderID, "openai");
  EXPECT_EQ(listed[1].ModelID, "gpt-4o");
}

TEST(PriceResolve, Ladder) {
  auto snap = parse(R"({"schema_version":1,"cost_unit":"usd_per_million_tokens","providers":{
    "anthropic":{"claude-x-20250101":{"input":1,"output":1},"claude-y":{"input":2,"output":2}},
    "openrouter":{"anthropic/claude-z":{"input":3,"output":3}},
    "google":{"gemini-pro":{"input":4,"output":4}},
    "a":{"shared":{"input":5,"output":5}},"b":{"shared":{"input":6,"output":6}},
    "c":{"lonely":{"input":7,"output":7}}}})",
                    "seed");
  ASSERT_TRUE(snap) << snap.error().message();
  struct Case {
    std::string provider, model;
    double input;  // 0: not found
  } cases[] = {
      {"claude", " Claude-X-20250101", 1},
      {"claude", "claude-y-20250101", 2},
      {"openrouter", "anthropic/claude-z", 3},
      {"openrouter", "anthropic/claude-y", 2},
      {"google", "gemini/gemini-pro", 4},
      {"nobody", "lonely", 7},
      {"nobody", "lonely-2025-01-01", 7},
      {"nobody", "shared", 0},
      {"", "/claude-y", 0},
      {"anthropic", "", 0},
  };
  for (const auto& tc : cases) {
    const Rates* r = resolve(*snap, tc.provider, tc.model);
    EXPECT_EQ(r ? r->Input : 0, tc.input) << tc.provider << " " << tc.model;
  }
}

TEST(PriceEstimate, SplitsCountsAndWalksTiers) {
  Rates r{.Input = 2, .Output = 10, .CacheRead = 0.5, .CacheWrite = 2.5, .Reasoning = 20};
  r.Tiers = {{.AboveContext = 1000, .Input = 4, .Output = 20, .CacheRead = std::nullopt, .CacheWrite = 5}};
  Usage u{.InputTokens = 1000, .CachedInputTokens = 300, .CacheWriteTokens = 200, .OutputTokens = 100,
          .ReasoningTokens = 40, .ContextTokens = 1000};
  // At the threshold the base rates apply: 500*2 + 300*0.5 + 200*2.5 + 60*10 + 40*20.
  EXPECT_DOUBLE_EQ(EstimateUSD(u, r), (1000 + 150 + 500 + 600 + 800) / 1e6);
  // Above it the tier: cached tokens at the tier's input rate (no cache_read
  // in the tier), reasoning stays untiered.
  u.ContextTokens = 1001;
  EXPECT_DOUBLE_EQ(EstimateUSD(u, r), (500 * 4 + 300 * 4 + 200 * 5 + 60 * 20 + 40 * 20) / 1e6);
  // Cached tokens beyond the input are clamped: nothing uncached is left.
  EXPECT_DOUBLE_EQ(EstimateUSD(Usage{.InputTokens = 10, .CachedInputTokens = 50}, r), 10 * 0.5 / 1e6);
}

TEST_F(Fixture, ConcurrentRefreshesFetchOnce) {
  auto c = ctx::background();
  // A host that holds its answer until released.
  std::mutex gate;
  gate.lock();
  std::atomic<int> hits{0};
  testing::LoopbackServer slow([&](http::ResponseWriter& w, http::Request&) {
    ++hits;
    std::lock_guard wait(gate);
    w.write_header(200);
    (void)w.write(kRemote);
  });
  Catalog cat(Options{.URL = slow.base_url(), .Now = clock});
  std::thread first([&] { EXPECT_TRUE(cat.Refresh(c)); });
  while (hits.load() == 0) std::this_thread::yield();
  auto second = cat.Refresh(c);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errs::is(second.error(), ErrRefreshInProgress));
  gate.unlock();
  first.join();
  EXPECT_EQ(hits.load(), 1);
}

}  // namespace
}  // namespace halyx::modelpricing
