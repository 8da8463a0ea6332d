// Spend of Smart Routes: the price of a usage event, of usage rows whose cost
// was not recorded, and the "spend" member of a route pack answer. An unknown
// price stays unknown (absent, counted as unpriced), never 0.
#include <algorithm>
#include <set>
#include <string>

#include "internal/inferenceext/usage_metering.h"
#include "internal/modelsapi/models_api.h"
#include "internal/providers/kinds.h"
#include "internal/providers/upstream.h"
#include "internal/routebudget/zone.h"
#include "internal/routepackapi/route_pack_api.h"

namespace halyx::routepackapi {

std::string RoutePackAPI::usageUpstreamModelID(const ctx::Context& c, std::string_view model_id) {
  auto model = deps_.Router->ResolveModel(c, model_id);
  if (!model || !*model) return std::string(model_id);
  return providers::UpstreamModelID(**model);
}

std::optional<double> usageEventCost(PriceCatalog* prices, const UpstreamModelOf& upstream,
                                     const domain::UsageEvent& event) {
  PricingClass cls = usagePricingProvider(event.ProviderKind);
  if (!cls.ok) return std::nullopt;
  if (cls.local) return 0.0;
  if (!event.UsageRecorded) {
    if (providerDefinitivelyRejectedBeforeGeneration(static_cast<int>(event.UpstreamStatus))) return 0.0;
    return std::nullopt;
  }
  if (!prices) return std::nullopt;
  int64_t input = std::max<int64_t>(0, event.TotalTokens - event.OutputTokens);
  UsageTokens usage{.InputTokens = input,
                    .CachedInputTokens = event.CacheReadInputTokens,
                    .CacheWriteTokens = event.CacheWriteInputTokens,
                    .OutputTokens = event.OutputTokens,
                    .ReasoningTokens = event.ReasoningTokens,
                    .ContextTokens = input};
  std::string model = upstream ? upstream(event.ResolvedModelID) : event.ResolvedModelID;
  return prices->EstimateUSD(cls.price_slug, model, usage);
}

std::pair<double, int64_t> priceUsageRows(PriceCatalog* prices, const UpstreamModelOf& upstream,
                                          const std::vector<domain::UsageBreakdownRow>& rows) {
  double cost = 0;
  int64_t unpriced = 0;
  for (const auto& row : rows) {
    PricingClass cls = usagePricingProvider(row.ProviderID);
    if (cls.local) continue;
    std::optional<double> priced;
    if (cls.ok && prices) {
      // More output than total tokens would price a negative input, so the
      // input is floored at 0 as it is for single events.
      int64_t input = std::max<int64_t>(0, row.Totals.TotalTokens - row.Totals.OutputTokens);
      UsageTokens usage{.InputTokens = input,
                        .CachedInputTokens = row.Totals.CacheReadInputTokens,
                        .CacheWriteTokens = row.Totals.CacheWriteInputTokens,
                        .OutputTokens = row.Totals.OutputTokens};
      priced = prices->EstimateUSD(cls.price_slug, upstream ? upstream(row.ModelID) : row.ModelID, usage);
    }
    if (priced) {
      cost += *priced;
    } else {
      unpriced += row.Totals.Requests;
    }
  }
  return {cost, unpriced};
}

std::optional<double> RoutePackAPI::usageEventCostUSD(const ctx::Context& c, const domain::UsageEvent& event) {
  return usageEventCost(deps_.Prices.get(), [&](std::string_view id) { return usageUpstreamModelID(c, id); }, event);
}

std::pair<double, int64_t> RoutePackAPI::priceUnrecordedUsage(const ctx::Context& c,
                                                               const std::vector<domain::UsageBreakdownRow>& rows) {
  return priceUsageRows(deps_.Prices.get(), [&](std::string_view id) { return usageUpstreamModelID(c, id); }, rows);
}

bool RoutePackAPI::usageCounted(const ctx::Context& c) {
  (void)c;
  auto snapshot = server_.loadGatewaySettingsSnapshot(ctx::background());
  auto [tracked, tagged] = inferenceext::gatewayUsageSettings(snapshot);
  (void)tagged;
  return tracked;
}

std::optional<domain::RoutePackSpend> RoutePackAPI::routePackSpend(const ctx::Context& c,
                                                                  const domain::RoutePack& pack) {
  if (!deps_.Counters || !usageCounted(c)) return std::nullopt;
  std::string zone = routebudget::BudgetZone(pack);
  auto month = deps_.Counters->RouteMonth(c, pack.Slug, zone);
  if (!month) return std::nullopt;
  domain::RoutePackSpend spend;
  spend.PeriodStart = month->periodStart;
  spend.PeriodEnd = month->periodEnd;
  spend.TimeZone = zone;
  spend.SpentUSD = month->totals.CostUSD;
  spend.Tokens = month->totals.Tokens;
  spend.Requests = month->totals.Requests;
  spend.UnpricedRequests = month->totals.UnpricedRequests;
  if (pack.Budget && pack.Budget->MonthUSD > 0) spend.Percent = month->totals.CostUSD / pack.Budget->MonthUSD * 100;
  spend.UnpricedTargets = routePackUnpricedTargets(c, pack);
  return spend;
}

std::vector<std::string> RoutePackAPI::routePackUnpricedTargets(const ctx::Context& c, const domain::RoutePack& pack) {
  std::vector<std::string> candidates{pack.FallbackModelID};
  for (const auto& [family, model] : pack.EndpointFallbackModelIDs) candidates.push_back(model);
  for (const auto& lane : pack.Routes) candidates.push_back(lane.TargetModelID);
  for (auto& t : routePackRuleTargets(pack)) candidates.push_back(std::move(t));
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  for (const auto& id : candidates) {
    if (id.empty() || seen.contains(id) || modelsapi::validInferencePoolModelID(id)) continue;
    seen.insert(id);
    auto model = resolveRoutePackTargetModel(c, id);
    if (!model || !*model) continue;
    auto provider = deps_.Router->FindProvider(c, (*model)->ProviderID);
    if (!provider || !*provider) continue;
    PricingClass cls = usagePricingProvider((*provider)->Kind);
    bool priced = cls.local;
    if (!priced && cls.ok && deps_.Prices) {
      priced = deps_.Prices->EstimateUSD(cls.price_slug, providers::UpstreamModelID(**model), UsageTokens{}).has_value();
    }
    if (!priced) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halyx::routepackapi
