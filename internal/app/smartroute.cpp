// The Smart Route engine as the service assembles it: the router model's
// classifiers, the budget tallies and the facts each Smart Route request reads.
#include "internal/app/root.h"
#include "internal/httpapi/auth.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/inferenceext/usage_metering.h"
#include "internal/routebudget/zone.h"
#include "internal/routefacts/routefacts.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/telemetrystore/usage_details.h"

namespace halyx::app {

SmartRouteEngine buildSmartRouteEngine(std::shared_ptr<store::Store> state, std::shared_ptr<store::SQLiteStore> db,
                                       const providers::AdapterMap& adapters,
                                       std::shared_ptr<providers::ServiceStartWaiter> starts) {
  SmartRouteEngine e;
  e.Local = std::make_shared<smartroute::LocalClassifier>(std::move(state), adapters, timex::system_clock());
  e.Local->SetServiceStartWaiter(std::move(starts));
  e.Classifier = smartroute::NewResilientClassifier(e.Local, {});
  routebudget::Options budget;
  if (db) {
    budget.Load = [db](const ctx::Context& c, const domain::UsageEventFilter& f) { return telemetrystore::UsageCost(*db, c, f); };
  }
  // History whose cost was not recorded: local engines are free, the rest
  // stays unpriced (the service keeps no price catalogue).
  budget.Price = [](const ctx::Context&, const std::vector<domain::UsageBreakdownRow>& rows) {
    return routepackapi::priceUsageRows(nullptr, {}, rows);
  };
  e.Counters = routebudget::New(std::move(budget));
  e.Conversations = std::make_shared<routebudget::ConversationTokens>(routebudget::DefaultConversationTTL,
                                                                      routebudget::defaultConversationLimit,
                                                                      timex::system_clock());
  return e;
}

gateway::RouteFactSourceFactory smartRouteFacts(const SmartRouteEngine& engine, std::weak_ptr<gateway::Router> router,
                                                std::function<std::pair<bool, bool>(std::string_view)> poolBusy) {
  routefacts::Options o;
  o.Counters = engine.Counters;
  o.Conversations = engine.Conversations;
  o.PoolBusy = std::move(poolBusy);
  o.Router = std::move(router);
  o.CallerOf = [](const ctx::Context& c) {
    httpapi::auditActor actor = httpapi::auditActorFromContext(c);
    auto [tracked, tagged] = inferenceext::gatewayUsageSettings(inferenceext::gatewaySettingsSnapshotFromContext(c));
    (void)tagged;
    return routefacts::Caller{actor.ID, actor.Labels, tracked};
  };
  return routefacts::NewFactory(std::move(o));
}

std::function<void(const domain::UsageEvent&)> smartRouteUsageObserver(std::shared_ptr<routebudget::Counters> counters,
                                                                        std::weak_ptr<gateway::Router> router) {
  return [counters = std::move(counters), router = std::move(router)](const domain::UsageEvent& e) {
    std::string zone;
    if (!e.RoutePackSlug.empty()) {
      if (auto r = router.lock()) {
        auto pack = r->FindRoutePack(ctx::background(), e.RoutePackSlug);
        if (pack && *pack) zone = routebudget::BudgetZone(**pack);
      }
    }
    if (e.CostUSD) {
      counters->Record(e, zone);
      return;
    }
    // Local engines and requests refused before generation cost nothing;
    // any other unknown cost stays unknown.
    domain::UsageEvent priced = e;
    priced.CostUSD = routepackapi::usageEventCost(nullptr, {}, e);
    counters->Record(priced, zone);
  };
}

}  // namespace halyx::app
