#include "internal/routefacts/routefacts.h"

#include <gtest/gtest.h>

#include "internal/gateway/sqlite_router_store.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::routefacts {
namespace {

using namespace std::chrono_literals;
using namespace smartroute;

timex::Time at(std::string_view rfc3339) { return *timex::parse_rfc3339(rfc3339); }

struct FixedDestinations final : DestinationStates {
  DestinationSnapshot snap;
  std::string asked;
  DestinationSnapshot Snapshot(std::string_view provider, std::string_view model, std::string_view endpoint) override {
    asked = std::string(provider) + "|" + std::string(model) + "|" + std::string(endpoint);
    return snap;
  }
};

struct CountingScanner final : ProtectionScanner {
  int calls = 0;
  bool failing = false;
  std::vector<std::string> categories;
  errs::Result<ScanOutcome> Scan(const ctx::Context&, const domain::RoutePack&, std::string_view, std::string_view,
                                 std::string_view raw) override {
    ++calls;
    if (failing) return errs::fail(errs::New("processor not ready"));
    return ScanOutcome{std::string(raw), categories};
  }
};

domain::RoutePack pack_with_budget(double monthUsd) {
  domain::RoutePack p;
  p.Slug = "coding";
  p.Budget = domain::RoutePackBudget{monthUsd, "calendar_month", "UTC"};
  return p;
}

class RouteFactsTest : public ::testing::Test {
 protected:
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(at("2026-05-12T09:00:00Z"));
  domain::UsageCostTotals history{4, 4000, 12.5, {}};
  std::shared_ptr<routebudget::Counters> counters = routebudget::New(
      {.Load = [this](const ctx::Context&, const domain::UsageEventFilter&) -> errs::Result<domain::UsageCostTotals> {
         return history;
       },
       .Now = clock});
  std::shared_ptr<routebudget::ConversationTokens> conversations =
      std::make_shared<routebudget::ConversationTokens>(routebudget::DefaultConversationTTL, 0, clock);
  std::shared_ptr<FixedDestinations> destinations = std::make_shared<FixedDestinations>();
  std::shared_ptr<CountingScanner> scanner = std::make_shared<CountingScanner>();
  Caller caller{"tok-1", {}, true};
  gateway::Request request;
  ctx::Context c = ctx::background();

  RouteFactsTest() {
    request.Endpoint = "openai.chat_completions";
    request.Body = R"({"model":"@route/coding","messages":[{"role":"user","content":")" + std::string(400, 'w') +
                   R"("}],"reasoning_effort":"xhigh"})";
  }

  std::shared_ptr<const Options> options() {
    auto o = std::make_shared<Options>();
    o->Counters = counters;
    o->Conversations = conversations;
    o->Destinations = destinations;
    o->Scanner = scanner;
    o->Clock = clock;
    o->PoolBusy = [](std::string_view) { return std::make_pair(false, false); };
    return o;
  }
  Facts route_facts(const domain::RoutePack& pack, FactSet needed) {
    Source source(options(), caller, request);
    Facts f;
    source.RouteFacts(c, pack, needed, f);
    return f;
  }
};

TEST_F(RouteFactsTest, RequestAndCallerFacts) {
  request.Affinity = [] { return gateway::RequestAffinity{"", 0, ""}; };
  const FactSet all = FactRequestPromptTokens | FactRequestReasoningEffort | FactCallerTokenLabels |
                      FactRouteSpendMonthPercent | FactCallerDailyTokens | FactCallerMonthlyTokens;
  Facts f = route_facts(pack_with_budget(50), all);
  EXPECT_EQ(f.Number("request.promptTokens"), 100.0) << "400 characters of message text, the affinity gave 0";
  EXPECT_EQ(f.Level("request.reasoningEffort"), "max");
  EXPECT_EQ(f.List("caller.tokenLabels"), std::vector<std::string>{}) << "a token without labels: present, empty";
  EXPECT_EQ(f.Number("route.spend.monthPercent"), 25.0);
  EXPECT_EQ(f.Number("caller.dailyTokens"), 4000.0);
  EXPECT_EQ(f.Number("caller.monthlyTokens"), 4000.0);

  // A budget of 0 gives no percent; a request without a token no caller facts.
  caller.TokenID.clear();
  f = route_facts(pack_with_budget(0), all);
  EXPECT_FALSE(f.Number("route.spend.monthPercent"));
  EXPECT_FALSE(f.List("caller.tokenLabels"));
  EXPECT_FALSE(f.Number("caller.dailyTokens"));

  // An unknown effort word leaves the fact absent.
  request.Body = R"({"reasoning_effort":"ultra"})";
  EXPECT_FALSE(route_facts(pack_with_budget(50), all).Level("request.reasoningEffort"));
}

TEST_F(RouteFactsTest, NothingCountedWhenUsageIsNotRecorded) {
  conversations->Add("coding", "alice", "conv-1", 700);
  request.Affinity = [] { return gateway::RequestAffinity{"conv-1", 0, "alice"}; };
  const FactSet needed = FactRouteSpendMonthPercent | FactCallerDailyTokens | FactConversationTokensSoFar |
                         FactCallerTokenLabels;
  Facts counted = route_facts(pack_with_budget(50), needed);
  EXPECT_EQ(counted.Number("conversation.tokensSoFar"), 700.0);
  EXPECT_TRUE(counted.Number("route.spend.monthPercent"));

  caller.Counted = false;
  Facts off = route_facts(pack_with_budget(50), needed);
  EXPECT_EQ(off.Present(), FactCallerTokenLabels) << "labels come before the counting stops";

  // Another conversation of the pack has used nothing yet.
  caller.Counted = true;
  request.Affinity = [] { return gateway::RequestAffinity{"conv-2", 0, "alice"}; };
  EXPECT_EQ(route_facts(pack_with_budget(50), needed).Number("conversation.tokensSoFar"), 0.0);
}

TEST_F(RouteFactsTest, TargetHealthIsReadWhenFreshRateLimitsAlways) {
  domain::Provider provider;
  provider.ID = "openai";
  gateway::GuardFactsInput in;
  in.Target = "openai/gpt";
  in.Endpoint = "openai.chat_completions";
  in.Model.ID = "openai/gpt";
  in.Provider = provider;
  in.Needed = FactTargetLatencyP95Ms | FactTargetTokensPerSecond | FactTargetErrorPenalty | FactTargetRateLimited;
  destinations->snap = {"rate_limited", 42, std::chrono::microseconds(1900), 0, clock->now() + 10s,
                        clock->now() - 120s};
  Source source(options(), caller, request);
  Facts fresh;
  source.GuardFacts(c, in, fresh);
  EXPECT_EQ(destinations->asked, "openai|openai/gpt|openai.chat_completions");
  EXPECT_EQ(fresh.Number("target.latencyP95Ms"), 1.0) << "whole milliseconds, truncated";
  EXPECT_EQ(fresh.Number("target.tokensPerSecond"), 42.0);
  EXPECT_EQ(fresh.Number("target.errorPenalty"), 0.0);
  EXPECT_EQ(fresh.Flag("target.rateLimited"), true);

  destinations->snap.LastObservedAt = clock->now() - 121s;
  destinations->snap.CooldownUntil = clock->now();
  Facts stale;
  source.GuardFacts(c, in, stale);
  EXPECT_EQ(stale.Present(), FactTargetRateLimited);
  EXPECT_EQ(stale.Flag("target.rateLimited"), false) << "the cool-down has passed";

  in.Provider.reset();
  Facts no_provider;
  source.GuardFacts(c, in, no_provider);
  EXPECT_EQ(no_provider.Present(), 0u);
}

TEST_F(RouteFactsTest, TargetSpendAndPoolLoad) {
  testing::TempDir dir("halyx-routefacts");
  auto opened = store::SQLiteStore::OpenSQLite(c, dir.file("halyx.db"));
  ASSERT_TRUE(opened);
  auto db = std::make_shared<store::SQLiteStore>(std::move(*opened));
  domain::Provider p;
  p.ID = "ollama";
  p.Kind = "ollama";
  p.BaseURL = "http://127.0.0.1:11434";
  p.Enabled = true;
  ASSERT_TRUE(db->PutProvider(c, p));
  domain::Model m;
  m.ID = "ollama/llama3";
  m.ProviderID = "ollama";
  m.EndpointFamilies = {"openai.chat_completions"};
  m.IsLocal = true;
  ASSERT_TRUE(db->PutModel(c, m));
  domain::InferencePool pool;
  pool.ID = "pool-1";
  pool.Slug = "local";
  pool.Enabled = true;
  pool.Targets = {{"t1", "ollama/llama3", true}};
  ASSERT_TRUE(db->PutInferencePool(c, pool));
  std::shared_ptr<gateway::Router> router =
      gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(db), gateway::RouterOptions{});

  auto o = std::make_shared<Options>(*options());
  o->Router = router;
  std::string asked;
  o->PoolBusy = [&](std::string_view id) {
    asked = std::string(id);
    return std::make_pair(true, true);
  };
  domain::RoutePack pack = pack_with_budget(100);
  gateway::GuardFactsInput in;
  in.Pack = &pack;
  in.Target = "@pool/local";
  in.Needed = FactTargetPoolSaturated | FactTargetSpendMonthUSD;
  Source source(o, caller, request);
  Facts f;
  source.GuardFacts(c, in, f);
  EXPECT_EQ(f.Flag("target.poolSaturated"), true);
  EXPECT_EQ(asked, "pool-1");
  EXPECT_EQ(f.Number("target.spend.monthUsd"), 12.5);

  for (std::string target : {"@pool/", "@pool/missing", "@pool/../x", "ollama/llama3"}) {
    in.Target = target;
    Facts none;
    source.GuardFacts(c, in, none);
    EXPECT_FALSE(none.Flag("target.poolSaturated")) << target;
  }
  (void)db->Close();
}

TEST_F(RouteFactsTest, PreRouteScanOncePerPackAndOnlyForProtectedPacks) {
  domain::RoutePack plain = pack_with_budget(10);
  EXPECT_FALSE(route_facts(plain, FactProtectionCategories).List("protection.categories"));
  EXPECT_EQ(scanner->calls, 0);

  domain::RoutePack guarded = plain;
  guarded.EndpointFallbackDataProtection["openai.chat_completions"] = {true, "current"};
  Source source(options(), caller, request);
  Facts f;
  source.RouteFacts(c, guarded, FactProtectionCategories, f);
  EXPECT_EQ(f.List("protection.categories"), std::vector<std::string>{}) << "nothing found: present, empty";
  Facts again;
  scanner->categories = {"email"};
  source.RouteFacts(c, guarded, FactProtectionCategories, again);
  EXPECT_EQ(scanner->calls, 1);

  // A failed scan is not kept.
  Source failing(options(), caller, request);
  scanner->failing = true;
  EXPECT_EQ(failing.scanBeforeRouting(c, guarded), nullptr);
  scanner->failing = false;
  ASSERT_NE(failing.scanBeforeRouting(c, guarded), nullptr);
  EXPECT_EQ(failing.scanBeforeRouting(c, guarded)->categories, std::vector<std::string>{"email"});
  EXPECT_EQ(scanner->calls, 3);
}

TEST(PreRouteScan, ReusableOnlyForTheSameBodyApartFromItsModel) {
  PreRouteScan scan{"coding", R"({"model":"@route/coding","messages":[{"role":"user","content":"hi"}]})", "", {}, {}};
  const std::string resolved = R"({"model":"openai/gpt","messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(scan.reusableFor("coding", resolved), &scan);
  EXPECT_EQ(scan.reusableFor("other", resolved), nullptr);
  EXPECT_EQ(scan.reusableFor("", resolved), nullptr);
  EXPECT_EQ(scan.reusableFor("coding", R"({"model":"openai/gpt","messages":[]})"), nullptr);
  EXPECT_EQ(scan.reusableFor("coding", R"({"messages":[{"role":"user","content":"hi"}]})"), nullptr);
  EXPECT_EQ(scan.reusableFor("coding", "[1]"), nullptr);
}

TEST(AffinityPromptTokens, QuarterOfTheTextCharacters) {
  EXPECT_EQ(affinityPromptTokens(R"({"system":"  abcd  ","instructions":"efgh"})"), 2);
  EXPECT_EQ(affinityPromptTokens(
                R"({"input":[{"type":"input_text","text":" 12345678 "},{"role":"user","content":[{"type":"text","text":"ab"},{"type":"image_url"}]}],)"
                R"("messages":[{"role":"user","content":"ééééééé"}]})"),
            4);
  EXPECT_EQ(affinityPromptTokens("not json"), 0);
}

}  // namespace
}  // namespace halyx::routefacts
