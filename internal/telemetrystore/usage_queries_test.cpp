#include "internal/telemetrystore/usage_queries.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/telemetry_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore {
namespace {

using telemetrytest::at;
using telemetrytest::usage_event;

std::vector<std::string> texts(const sqlite::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) out.push_back(v);
          else if constexpr (std::is_same_v<T, int64_t>) out.push_back(std::to_string(v));
          else out.push_back("?");
        },
        a.get());
  }
  return out;
}

TEST(UsagePredicates, BuildsConditionsInOrderWithPrefix) {
  domain::UsageEventFilter f;
  EXPECT_EQ(usageSQLitePredicates(f).first, "");

  f.FromDay = "2026-03-01";
  f.ToDay = "2026-03-31";
  f.FromTime = at("2026-03-01T10:00:00Z");
  f.ToTime = at("2026-03-02T10:00:00.25Z");
  f.ProviderID = "p";
  f.ModelID = "m";
  f.PresetSlug = "ps";
  f.RoutePackSlug = "rp";
  f.RouteTargetID = "rt";
  f.TokenID = "t";
  f.EndUser = "u";
  f.TokenIDSet = std::vector<std::string>{"t1", "t2"};
  f.Locality = "local";
  f.UsageRecordedOnly = true;
  f.Limit = 10;
  auto [clause, args] = usageSQLitePredicates(f, "e.");
  EXPECT_EQ(clause,
            " WHERE e.day >= ? AND e.day <= ? AND e.created_at >= ? AND e.created_at < ? AND e.provider_id = ? AND "
            "e.resolved_model_id = ? AND e.preset_slug = ? AND e.route_pack_slug = ? AND e.route_target_id = ? AND "
            "e.token_id = ? AND e.end_user = ? AND e.token_id IN (?,?) AND e.provider_kind IN "
            "('openai-compatible-local','ollama','llamacpp','mlx','cliproxy','foundationmodels','cluster','vexa') AND "
            "e.usage_recorded <> 0");
  EXPECT_EQ(texts(args), (std::vector<std::string>{"2026-03-01", "2026-03-31", "2026-03-01T10:00:00",
                                                   "2026-03-02T10:00:00.25Z", "p", "m", "ps", "rp", "rt", "t", "u",
                                                   "t1", "t2"}));

  domain::UsageEventFilter none;
  none.TokenIDSet = std::vector<std::string>{};
  none.Locality = "online";
  EXPECT_EQ(usageSQLitePredicates(none, "e.").first,
            " WHERE 1 = 0 AND e.provider_kind NOT IN "
            "('openai-compatible-local','ollama','llamacpp','mlx','cliproxy','foundationmodels','cluster','vexa')");
  none = {};
  none.Locality = "Local";
  EXPECT_EQ(usageSQLitePredicates(none).first, "");
}

class UsageQueriesTest : public telemetrytest::TelemetryStore {
 protected:
  void put(std::vector<domain::UsageEvent> events) {
    auto st = PutUsageEvents(store(), ctx::background(), events);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(UsageQueriesTest, EmptyTablesGiveZerosAndEmptyLists) {
  domain::UsageEventFilter f;
  auto sum = UsageSummary(store(), ctx::background(), f);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, domain::UsageSummary{});
  EXPECT_TRUE(ListUsageDaily(store(), ctx::background(), f)->empty());
  EXPECT_TRUE(UsageBreakdown(store(), ctx::background(), f, "token")->empty());
  EXPECT_TRUE(UsageTopTools(store(), ctx::background(), f)->empty());
  EXPECT_TRUE(UsageRoutes(store(), ctx::background(), f)->empty());
  EXPECT_EQ(UsageAcceleration(store(), ctx::background(), f)->Rows.size(), 0u);
}

TEST_F(UsageQueriesTest, SummaryFiltersAndTimeBounds) {
  telemetrytest::set_zone("UTC");
  auto a = usage_event("a", "2026-03-01T10:00:00Z");
  a.TotalTokens = 150;
  a.OutputTokens = 50;
  a.CacheReadInputTokens = 50;
  a.TokenID = "t1";
  a.ProviderKind = "ollama";
  auto b = usage_event("b", "2026-03-01T10:00:00.5Z");
  b.Success = false;
  b.TokenID = "t2";
  auto c = usage_event("c", "2026-03-01T10:00:01Z");
  c.ToolCalls = {{"x", 2}};
  put({a, b, c});

  auto read = [&](domain::UsageEventFilter f) { return *UsageSummary(store(), ctx::background(), f); };
  auto all = read({});
  EXPECT_EQ(all.Requests, 3);
  EXPECT_EQ(all.FailedRequests, 1);
  EXPECT_EQ(all.ToolCalls, 2);
  EXPECT_DOUBLE_EQ(all.CacheHitRate, 0.5);

  domain::UsageEventFilter from;
  from.FromTime = at("2026-03-01T10:00:00Z");
  EXPECT_EQ(read(from).Requests, 3);  // a whole-second lower bound includes its own second
  domain::UsageEventFilter to;
  to.ToTime = at("2026-03-01T10:00:00Z");
  EXPECT_EQ(read(to).Requests, 0);
  to.ToTime = at("2026-03-01T10:00:01Z");
  EXPECT_EQ(read(to).Requests, 2);

  domain::UsageEventFilter set;
  set.TokenIDSet = std::vector<std::string>{};
  EXPECT_EQ(read(set).Requests, 0);
  set.TokenIDSet = std::vector<std::string>{"t2", "t9"};
  EXPECT_EQ(read(set).Requests, 1);

  domain::UsageEventFilter local;
  local.Locality = "local";
  EXPECT_EQ(read(local).Requests, 1);
  local.Locality = "online";
  EXPECT_EQ(read(local).Requests, 2);  // an empty provider kind counts as online
}

TEST_F(UsageQueriesTest, HourlyAndDailySeries) {
  telemetrytest::set_zone("UTC");
  put({usage_event("a", "2026-03-01T23:30:00Z"), usage_event("b", "2026-03-02T00:10:00Z")});
  domain::UsageEventFilter f;
  auto shifted = ListUsageHourly(store(), ctx::background(), f, 3600);
  ASSERT_TRUE(shifted);
  ASSERT_EQ(shifted->size(), 2u);
  EXPECT_EQ((*shifted)[0].Day, "2026-03-02T00");
  EXPECT_EQ((*shifted)[1].Day, "2026-03-02T01");

  auto plain = ListUsageHourly(store(), ctx::background(), f, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].Day, "2026-03-01T23");

  auto daily = ListUsageDaily(store(), ctx::background(), f);
  ASSERT_EQ(daily->size(), 2u);
  EXPECT_EQ((*daily)[0].Day, "2026-03-01");
  EXPECT_EQ((*daily)[0].Totals.Requests, 1);
}

TEST_F(UsageQueriesTest, BreakdownGroupsOrdersAndCountsUnpricedRequests) {
  auto e = [](std::string id, std::string provider, std::string model, int64_t tokens) {
    auto ev = usage_event(std::move(id));
    ev.ProviderID = std::move(provider);
    ev.ResolvedModelID = std::move(model);
    ev.TotalTokens = tokens;
    return ev;
  };
  auto priced = e("1", "p1", "m1", 100);
  priced.CostUSD = 0.25;
  auto refused = e("2", "p1", "m1", 0);
  refused.QueueOutcome = "busy";
  auto unpriced = e("3", "p1", "m2", 100);
  auto other = e("4", "p2", "m1", 100);
  auto other2 = e("5", "p2", "m1", 0);
  put({priced, refused, unpriced, other, other2});

  domain::UsageEventFilter f;
  auto rows = UsageBreakdown(store(), ctx::background(), f, "providerModel");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Equal tokens: more requests first, then the group columns.
  EXPECT_EQ((*rows)[0].ProviderID + "/" + (*rows)[0].ModelID, "p1/m1");
  EXPECT_EQ((*rows)[1].ProviderID + "/" + (*rows)[1].ModelID, "p2/m1");
  EXPECT_EQ((*rows)[2].ProviderID + "/" + (*rows)[2].ModelID, "p1/m2");
  EXPECT_DOUBLE_EQ((*rows)[0].CostUSD, 0.25);
  EXPECT_EQ((*rows)[0].UnpricedRequests, 0);  // the refused request is not unpriced
  EXPECT_EQ((*rows)[2].UnpricedRequests, 1);

  f.Limit = 1;
  auto tokens = UsageBreakdown(store(), ctx::background(), f, "token");
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].ProviderID + (*tokens)[0].ModelID + (*tokens)[0].EndUser, "");

  auto bad = UsageBreakdown(store(), ctx::background(), f, "day");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid usage event: unsupported group-by \"day\"");
  EXPECT_TRUE(errs::is(bad.error(), ErrUsageEventInvalid));
}

TEST_F(UsageQueriesTest, TopToolsJoinOnlyForEventLevelFilters) {
  telemetrytest::set_zone("UTC");
  auto a = usage_event("a", "2026-03-01T10:00:00Z");
  a.ProviderID = "p1";
  a.RoutePackSlug = "pack";
  a.ToolCalls = {{"search", 3}, {"fetch", 1}};
  auto b = usage_event("b", "2026-03-02T10:00:00Z");
  b.ProviderID = "p2";
  b.ToolCalls = {{"search", 1}, {"zeta", 4}};
  put({a, b});

  auto names = [&](domain::UsageEventFilter f) {
    std::vector<std::string> out;
    auto rows = UsageTopTools(store(), ctx::background(), f);
    for (const auto& r : *rows)
      out.push_back(fmt::format("{}:{}:{}", r.ToolName, r.Calls, r.Requests));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({}), (V{"search:4:2", "zeta:4:1", "fetch:1:1"}));
  domain::UsageEventFilter pack;
  pack.RoutePackSlug = "pack";  // not an event-level filter here: every event counts
  EXPECT_EQ(names(pack), (V{"search:4:2", "zeta:4:1", "fetch:1:1"}));
  domain::UsageEventFilter day;
  day.ToDay = "2026-03-01";
  EXPECT_EQ(names(day), (V{"search:3:1", "fetch:1:1"}));
  domain::UsageEventFilter provider;
  provider.ProviderID = "p2";
  provider.Limit = 1;
  EXPECT_EQ(names(provider), (V{"zeta:4:1"}));
}

TEST_F(UsageQueriesTest, RoutesOnlyForRoutedEvents) {
  auto routed = usage_event("a");
  routed.RoutePackSlug = "pack";
  routed.RouteSelectedRouteID = "lane";
  routed.DurationMS = 100;
  auto fallback = usage_event("b");
  fallback.RoutePackSlug = "pack";
  fallback.RouteSelectedRouteID = "lane";
  fallback.RouteFallback = true;
  fallback.RouteFallbackReason = "target_unavailable";
  fallback.Success = false;
  fallback.DurationMS = 50;
  put({routed, usage_event("c"), fallback});
  auto rows = UsageRoutes(store(), ctx::background(), {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].RouteFallback);
  EXPECT_EQ((*rows)[0].DurationMS, 100);
  EXPECT_EQ((*rows)[0].DurationRequests, 1);
  EXPECT_EQ((*rows)[1].FallbackRequests, 1);
  EXPECT_EQ((*rows)[1].Totals.FailedRequests, 1);
  EXPECT_EQ((*rows)[1].DurationRequests, 0);
}

TEST_F(UsageQueriesTest, AccelerationAgainstTheUnacceleratedBaseline) {
  auto baseline = usage_event("base");
  baseline.ProviderID = "p";
  baseline.ResolvedModelID = "m";
  baseline.OutputTokens = 500;
  baseline.DurationMS = 10000;  // 50 tokens per second
  auto fast = usage_event("fast");
  fast.ProviderID = "p";
  fast.ResolvedModelID = "m";
  fast.PresetSlug = "speedy";
  fast.AccelerationMode = "classic_draft";
  fast.AccelerationDraftModelID = "draft";
  fast.OutputTokens = 1000;
  fast.GenerationDurationMS = 10000;  // 100 tokens per second
  fast.DurationMS = 12000;
  fast.DraftAcceptedTokens = 30;
  fast.DraftProposedTokens = 40;
  auto lonely = usage_event("lonely");
  lonely.ProviderID = "p";
  lonely.ResolvedModelID = "other";
  lonely.AccelerationMode = "omlx_dflash";
  lonely.OutputTokens = 10;
  lonely.DurationMS = 1000;
  auto embedding = usage_event("emb");
  embedding.Endpoint = "openai.embeddings";
  put({baseline, fast, lonely, embedding});

  auto stats = UsageAcceleration(store(), ctx::background(), {});
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_EQ(stats->Rows.size(), 3u);
  const auto& f = stats->Rows[0];
  EXPECT_EQ(f.Mode, "classic_draft");
  EXPECT_EQ(f.PresetSlug, "speedy");
  EXPECT_EQ(f.DraftModelID, "draft");
  EXPECT_DOUBLE_EQ(*f.Measures.TokensPerSecond, 100);
  EXPECT_DOUBLE_EQ(*f.Measures.BaselineTokensPerSecond, 50);
  EXPECT_DOUBLE_EQ(*f.Measures.Speedup, 2);
  EXPECT_EQ(f.Measures.BaselineDurationMS, 20000);
  EXPECT_EQ(f.Measures.EstimatedTimeSavedMS, 10000);
  EXPECT_DOUBLE_EQ(*f.Measures.AcceptanceRate, 0.75);
  const auto& l = stats->Rows[1];
  EXPECT_EQ(l.ModelID, "other");
  EXPECT_FALSE(l.Measures.BaselineTokensPerSecond);
  EXPECT_FALSE(l.Measures.Speedup);
  EXPECT_EQ(l.Measures.BaselineDurationMS, 0);
  EXPECT_EQ(stats->Rows[2].Mode, "off");
  EXPECT_EQ(stats->Rows[2].PresetSlug, "");

  const auto& s = stats->Summary;
  EXPECT_EQ(s.Requests, 3);
  EXPECT_EQ(s.AcceleratedRequests, 2);
  EXPECT_EQ(s.Measures.DurationMS, 11000);
  EXPECT_EQ(s.Measures.BaselineDurationMS, 20000);
  EXPECT_DOUBLE_EQ(*s.Measures.BaselineTokensPerSecond, 50);
  EXPECT_DOUBLE_EQ(*s.Measures.Speedup, 2);

  domain::UsageEventFilter limited;
  limited.Limit = 1;
  auto one = UsageAcceleration(store(), ctx::background(), limited);
  ASSERT_EQ(one->Rows.size(), 1u);
  EXPECT_EQ(one->Summary.Requests, 3);
}

TEST(UsageAccelerationStats, RateTokensFallBackToOutputOnlyWithoutFailures) {
  domain::UsageAccelerationRow clean;
  clean.Mode = "off";
  clean.ModelID = "m";
  clean.OutputTokens = 100;
  clean.Measures.DurationMS = 1000;
  domain::UsageAccelerationRow failed = clean;
  failed.ModelID = "n";
  failed.FailedRequests = 1;
  auto stats = buildUsageAccelerationStats({clean, failed});
  EXPECT_DOUBLE_EQ(*stats.Rows[0].Measures.TokensPerSecond, 100);
  EXPECT_FALSE(stats.Rows[1].Measures.TokensPerSecond);
}

TEST(UsageAggregates, BreakdownFromAggregates) {
  auto agg = [](std::string p, std::string m, bool recorded, int64_t tokens, int64_t requests) {
    usageEntityAggregate a;
    a.providerID = std::move(p);
    a.modelID = std::move(m);
    a.recorded = recorded;
    a.totals.TotalTokens = tokens;
    a.totals.Requests = requests;
    return a;
  };
  std::vector<usageEntityAggregate> all = {agg("p1", "m1", true, 10, 1), agg("p1", "m2", true, 30, 1),
                                          agg("p2", "m1", false, 100, 5), agg("p1", "m1", false, 5, 1)};
  auto providers = usageBreakdownFromAggregates(all, "provider", false, 0);
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].ProviderID, "p2");
  EXPECT_EQ(providers[1].Totals.TotalTokens, 45);
  EXPECT_EQ(providers[1].ModelID, "");
  auto recorded = usageBreakdownFromAggregates(all, "providerModel", true, 1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].ModelID, "m2");
  EXPECT_EQ(usageSummaryFromAggregates(all).TotalTokens, 145);
}

}  // namespace
}  // namespace halyx::telemetrystore
