#include "internal/telemetrystore/fleet_usage_queries.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/fleet_usage_events.h"
#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore::fleet_usage_queries_test {

using gaugetest::at;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

struct Ev {
  std::string instance;
  std::string id;
  std::string kind;
  int64_t tokens = 0;
  bool success = true;
  int64_t durationMS = 0;
  std::string requested;
  std::string resolved;
  std::string day = "2026-03-01";
  std::string token;
  std::string route;
  std::string task;
};

class FleetUsageQueries : public GaugeStore {
 protected:
  void SetUp() override {
    gaugetest::set_zone("UTC");
    GaugeStore::SetUp();
  }
  void file(const std::vector<Ev>& evs) {
    std::map<std::string, std::vector<domain::UsageEvent>> byInstance;
    for (const auto& ev : evs) {
      domain::UsageEvent e;
      e.ID = ev.id;
      e.Endpoint = "openai.chat_completions";
      e.ProviderKind = ev.kind;
      e.ProviderID = ev.kind + "-1";
      e.TotalTokens = ev.tokens;
      e.OutputTokens = ev.tokens / 4;
      e.InputTokens = ev.tokens - e.OutputTokens;
      e.Success = ev.success;
      e.DurationMS = ev.durationMS;
      e.RequestedModel = ev.requested;
      e.ResolvedModelID = ev.resolved;
      e.TokenID = ev.token;
      e.RoutePackSlug = ev.route;
      e.TaskType = ev.task;
      e.CreatedAt = at(ev.day + "T10:00:00Z");
      byInstance[ev.instance].push_back(e);
    }
    for (const auto& [instance, events] : byInstance) {
      auto r = PutFleetUsageEvents(store(), bg(), instance, events);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
};

domain::FleetUsageFilter all() { return {}; }

TEST_F(FleetUsageQueries, ProxiedEventsCountOnlyAsProxied) {
  file({{"a", "local", "ollama", 100},
        {"a", "cloud", "openai", 50, false},
        {"a", "proxy", "halyx", 1000, true, 300}});
  auto sum = FleetUsageSummary(store(), bg(), all());
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Requests, 2);
  EXPECT_EQ(sum->FailedRequests, 1);
  EXPECT_EQ(sum->TotalTokens, 150);

  auto online = all();
  online.Locality = "online";
  auto split = FleetUsageLocality(store(), bg(), online);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->Local.Requests, 1);
  EXPECT_EQ(split->Local.TotalTokens, 100);
  EXPECT_EQ(split->Online.Requests, 1);
  EXPECT_EQ(split->Online.FailedRequests, 1);
  EXPECT_EQ(split->ProxiedRequests, 1);

  auto perf = FleetUsagePerformance(store(), bg(), all());
  ASSERT_TRUE(perf);
  ASSERT_EQ(perf->size(), 1u);
  EXPECT_EQ(perf->front().MeasuredRequests, 0) << "the proxied event is left out";
  auto daily = FleetUsageDaily(store(), bg(), all());
  ASSERT_TRUE(daily);
  ASSERT_EQ(daily->size(), 1u);
  EXPECT_EQ(daily->front().Requests, 2);
}

TEST_F(FleetUsageQueries, InstanceAndTokenScopes) {
  file({{"s1", "e1", "ollama", 10, true, 0, "", "", "2026-03-01", "t1"},
        {"s2", "e2", "ollama", 20, true, 0, "", "", "2026-03-01", "t2"}});
  struct Case {
    std::string name;
    domain::FleetUsageFilter filter;
    int64_t requests;
  };
  auto f = [](auto edit) {
    domain::FleetUsageFilter x;
    edit(x);
    return x;
  };
  Case cases[] = {
      {"absent lists", all(), 2},
      {"empty instance list", f([](auto& x) { x.InstanceIDs = std::vector<std::string>{}; }), 0},
      {"empty token list", f([](auto& x) { x.TokenIDs = std::vector<std::string>{}; }), 0},
      {"instance and other list", f([](auto& x) {
         x.InstanceID = "s1";
         x.InstanceIDs = std::vector<std::string>{"s2"};
       }),
       0},
      {"token list", f([](auto& x) { x.TokenIDs = std::vector<std::string>{"t2", "t9"}; }), 1},
      {"end user", f([](auto& x) { x.EndUser = "alice"; }), 0},
      {"route target", f([](auto& x) { x.RouteTargetID = "lane"; }), 0},
      {"day range", f([](auto& x) { x.FromDay = x.ToDay = "2026-03-02"; }), 0},
  };
  for (const auto& tc : cases) {
    auto sum = FleetUsageSummary(store(), bg(), tc.filter);
    ASSERT_TRUE(sum) << tc.name << ": " << sum.error().message();
    EXPECT_EQ(sum->Requests, tc.requests) << tc.name;
  }
  auto [clause, args] = fleetUsageSQLitePredicates(f([](auto& x) {
    x.ProviderID = "p";
    x.InstanceID = "s1";
    x.TokenIDs = std::vector<std::string>{"t1"};
  }));
  EXPECT_EQ(clause, " WHERE provider_id = ? AND provider_kind <> 'halyx' AND 1 = 1 AND instance_id = ? AND "
                    "token_id IN (?)");
  EXPECT_EQ(args.size(), 3u);

  auto none = FleetUsageDaily(store(), bg(), f([](auto& x) { x.InstanceIDs = std::vector<std::string>{}; }));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FleetUsageQueries, DailyBucketsFoldInstances) {
  file({{"a", "1", "ollama", 10}, {"a", "2", "openai", 10}, {"a", "3", "openai", 10, false},
        {"b", "4", "openai", 5}, {"b", "5", "anthropic", 5}, {"b", "6", "openai", 7, true, 0, "", "", "2026-03-02"}});
  auto days = FleetUsageDaily(store(), bg(), all());
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 2u);
  const auto& d = days->front();
  EXPECT_EQ(d.Day, "2026-03-01");
  EXPECT_EQ(d.Requests, 5);
  EXPECT_EQ(d.LocalRequests, 1);
  EXPECT_EQ(d.OnlineRequests, 4);
  EXPECT_EQ(d.FailedRequests, 1);
  EXPECT_EQ(d.TotalTokens, 40);
  EXPECT_EQ(d.LocalTokens, 10);
  EXPECT_EQ(d.OnlineTokens, 30);
  EXPECT_EQ(d.ActiveInstances, 2);
  EXPECT_EQ(d.Instances, (std::vector<domain::CentralAnalyticsDailyInstance>{{"a", 3, 30}, {"b", 2, 10}}));
  EXPECT_EQ(days->back().Instances.size(), 1u);

  auto instances = FleetUsageInstanceSummaries(store(), bg(), all());
  ASSERT_TRUE(instances);
  ASSERT_EQ(instances->size(), 2u);
  const auto& a = instances->at("a");
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Summary.Requests, 3);
  EXPECT_EQ(a.LocalTokens, 10);
  EXPECT_EQ(a.OnlineTokens, 20);
}

TEST_F(FleetUsageQueries, BreakdownGroupsByKindAndEffectiveModel) {
  file({{"a", "1", "ollama", 10, true, 0, "@route/coding", "qwen3"},
        {"a", "2", "ollama", 10, true, 0, "llama3", "llama3:8b"},
        {"a", "3", "openai", 30, true, 0, "", "gpt-5"},
        {"a", "4", "anthropic", 15, true, 0, "claude", "claude"},
        {"a", "5", "anthropic", 5, true, 0, "claude", "claude"},
        {"a", "6", "mlx", 20}});
  auto bad = FleetUsageBreakdown(store(), bg(), all(), "token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errs::is(bad.error(), ErrUsageEventInvalid));
  EXPECT_EQ(bad.error().message(), "invalid usage event: unsupported group-by \"token\"");

  auto limited = all();
  limited.Limit = 2;
  auto kinds = FleetUsageBreakdown(store(), bg(), limited, "provider");
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 2u);
  // anthropic and ollama tie on tokens and requests: the kind decides.
  EXPECT_EQ((*kinds)[0].ProviderID, "openai");
  EXPECT_EQ((*kinds)[1].ProviderID, "anthropic");
  EXPECT_EQ((*kinds)[0].ModelID, "");
  EXPECT_EQ((*kinds)[0].Totals.TotalTokens, 30);
  kinds = FleetUsageBreakdown(store(), bg(), all(), "provider");
  ASSERT_TRUE(kinds);
  std::vector<std::string> order;
  for (const auto& r : *kinds) order.push_back(r.ProviderID);
  EXPECT_EQ(order, (std::vector<std::string>{"openai", "anthropic", "ollama", "mlx"}))
      << "equal tokens: more requests first";

  auto models = FleetUsageBreakdown(store(), bg(), all(), "model");
  ASSERT_TRUE(models);
  std::vector<std::string> names;
  for (const auto& r : *models) names.push_back(r.ModelID);
  EXPECT_EQ(names, (std::vector<std::string>{"gpt-5", "claude", "", "llama3", "qwen3"}));

  auto pairs = FleetUsageBreakdown(store(), bg(), all(), "providerModel");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), 5u);
  EXPECT_TRUE(jsonx::encode(pairs->back()).starts_with(R"({"providerId":"ollama","modelId":"qwen3","requests":1,)"));
}

TEST_F(FleetUsageQueries, RowsPerDayRouteAndTask) {
  file({{"a", "1", "ollama", 8, true, 100, "", "qwen3", "2026-03-01", "", "coding", "code"},
        {"a", "2", "ollama", 8, false, 50, "", "qwen3", "2026-03-01", "", "coding", "code"},
        {"a", "3", "openai", 4, true, 0, "", "gpt-5", "2026-03-02", "", "", "chat"}});
  auto daily = FleetUsageDailyRows(store(), bg(), all());
  ASSERT_TRUE(daily);
  ASSERT_EQ(daily->size(), 2u);
  EXPECT_EQ((*daily)[0].Day, "2026-03-01");
  EXPECT_EQ((*daily)[0].Row.Requests, 2);
  EXPECT_EQ((*daily)[0].FailedRequests, 1);
  EXPECT_EQ((*daily)[0].Row.ModelID, "qwen3");
  EXPECT_TRUE(jsonx::encode((*daily)[0]).starts_with(R"({"day":"2026-03-01","failedRequests":1,"taskType":"code",)"));

  auto routes = FleetUsageRouteRows(store(), bg(), all());
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].RoutePackSlug, "") << "events without a route sort first";
  EXPECT_EQ((*routes)[1].RoutePackSlug, "coding");

  auto tasks = FleetUsageTasks(store(), bg(), all());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].TaskType, "code");
  EXPECT_EQ((*tasks)[0].DurationMS, 100) << "only successful events with a duration";
  EXPECT_EQ((*tasks)[0].DurationRequests, 1);
}

TEST_F(FleetUsageQueries, LatencyBucketsAndLatestReceipt) {
  auto empty = LatestFleetUsageReceivedAt(store(), bg());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  auto none = FleetUsagePerformance(store(), bg(), all());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  file({{"a", "1", "ollama", 8, true, 250},
        {"a", "2", "ollama", 8, true, 251},
        {"a", "3", "ollama", 8, true, 60001},
        {"a", "4", "ollama", 8, false, 100},
        {"a", "5", "ollama", 8, true, 0}});
  auto perf = FleetUsagePerformance(store(), bg(), all());
  ASSERT_TRUE(perf);
  ASSERT_EQ(perf->size(), 1u);
  const auto& p = perf->front();
  EXPECT_EQ(p.InstanceID, "a");
  EXPECT_EQ(p.MeasuredRequests, 3);
  EXPECT_EQ(p.DurationMS, 250 + 251 + 60001);
  std::vector<int64_t> counts, bounds;
  for (const auto& b : p.DurationBuckets) {
    counts.push_back(b.Requests);
    bounds.push_back(b.UpperBoundMS);
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1, 0, 0, 0, 1}));
  EXPECT_EQ(bounds, (std::vector<int64_t>{250, 1000, 5000, 15000, 60000, 0}));

  auto latest = LatestFleetUsageReceivedAt(store(), bg());
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, clock_->now());
}

}  // namespace halyx::telemetrystore::fleet_usage_queries_test
