// Spend of a route pack: the budget month in the budget's zone, the share of
// the budget spent, and the pricing of usage whose cost is unknown.
#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"

namespace halyx::routepackapi {
namespace {

using testing::RoutePackFixture;

class RoutePackSpend : public RoutePackFixture {};

TEST_F(RoutePackSpend, BudgetShareAndZoneMonth) {
  cloud_models();
  clock->set(*timex::parse_rfc3339("2027-01-15T12:00:00Z"));
  start();
  auto r = call("PUT", "/v1/route-packs/coding",
                R"({"name":"C","fallbackModelId":"cloud/chat",)"
                R"("budget":{"monthUsd":200,"timeZone":"America/New_York"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().as_object().at("budget").as_object().at("resets"), "calendar_month");

  domain::UsageEvent e;
  e.RoutePackSlug = "coding";
  e.ResolvedModelID = "cloud/chat";
  e.ProviderKind = "openai";
  e.CostUSD = 50;
  e.TotalTokens = 10;
  e.Status = 200;
  e.Success = true;
  e.CreatedAt = clock->now();
  counters->Record(e, "America/New_York");
  e.CostUSD.reset();
  counters->Record(e, "America/New_York");

  auto got = call("GET", "/v1/route-packs/coding");
  ASSERT_EQ(got.status, 200);
  auto spend = got.json().as_object().at("spend").as_object();
  EXPECT_EQ(spend.at("periodStart"), "2027-01-01T05:00:00Z");
  EXPECT_EQ(spend.at("periodEnd"), "2027-02-01T05:00:00Z");
  EXPECT_EQ(spend.at("timeZone"), "America/New_York");
  EXPECT_EQ(spend.at("spentUsd").to_number<double>(), 50);
  EXPECT_EQ(spend.at("percent").to_number<double>(), 25);
  EXPECT_EQ(spend.at("requests").to_number<int64_t>(), 2);
  EXPECT_EQ(spend.at("unpricedRequests").to_number<int64_t>(), 1);
  // Without a price catalogue an OpenAI target cannot be priced.
  EXPECT_EQ(spend.at("unpricedTargets"), (json::array{"cloud/chat"}));
}

class PricingCatalogue : public PriceCatalog {
 public:
  std::optional<double> EstimateUSD(std::string_view slug, std::string_view model, const UsageTokens& u) override {
    if (slug != "anthropic" || model != "claude") return std::nullopt;
    last = u;
    return u.InputTokens * 0.001 + u.OutputTokens * 0.002;
  }
  UsageTokens last;
};

TEST_F(RoutePackSpend, EventAndRowPricing) {
  auto prices = std::make_shared<PricingCatalogue>();
  RoutePackDeps deps;
  deps.Prices = prices;
  start(deps);
  domain::UsageEvent e;
  e.UsageRecorded = true;
  e.ResolvedModelID = "claude";

  e.ProviderKind = "ollama";
  EXPECT_EQ(api->usageEventCostUSD(ctx::background(), e), 0.0);
  e.ProviderKind = "azure";
  EXPECT_EQ(api->usageEventCostUSD(ctx::background(), e), std::nullopt);

  e.ProviderKind = "anthropic";
  e.TotalTokens = 1500;
  e.OutputTokens = 500;
  e.CacheReadInputTokens = 200;
  EXPECT_DOUBLE_EQ(*api->usageEventCostUSD(ctx::background(), e), 1000 * 0.001 + 500 * 0.002);
  EXPECT_EQ(prices->last.ContextTokens, 1000);
  EXPECT_EQ(prices->last.CachedInputTokens, 200);
  e.OutputTokens = 2000;  // more output than total: no negative input
  EXPECT_DOUBLE_EQ(*api->usageEventCostUSD(ctx::background(), e), 2000 * 0.002);

  e.ProviderKind = "openai";
  e.UsageRecorded = false;
  for (auto [status, free] : std::vector<std::pair<int, bool>>{{429, true}, {408, false}, {499, false}, {502, false}}) {
    e.UpstreamStatus = status;
    auto cost = api->usageEventCostUSD(ctx::background(), e);
    EXPECT_EQ(cost.has_value(), free) << status;
    if (cost) EXPECT_EQ(*cost, 0);
  }

  domain::UsageBreakdownRow local, bedrock, priced, negative;
  local.ProviderID = "llamacpp";
  local.Totals.Requests = 3;
  bedrock.ProviderID = "bedrock";
  bedrock.Totals.Requests = 7;
  priced.ProviderID = "anthropic";
  priced.ModelID = "claude";
  priced.Totals = {.Requests = 2, .OutputTokens = 100, .TotalTokens = 300};
  negative = priced;
  negative.Totals.TotalTokens = 50;
  auto [cost, unpriced] = api->priceUnrecordedUsage(ctx::background(), {local, bedrock, priced, negative});
  EXPECT_EQ(unpriced, 7);
  EXPECT_DOUBLE_EQ(cost, (200 * 0.001 + 100 * 0.002) + (100 * 0.002));
}

}  // namespace
}  // namespace halyx::routepackapi
