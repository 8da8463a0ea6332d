// The route table against the API families the service registers: every
// route of the table is served by exactly one family, or belongs to a family
// this build does not contain yet (and answers 501); a registration of a
// route the table does not hold, or with another access class, keeps the
// service from starting.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/app/app.h"
#include "internal/app/app_config_test.h"
#include "internal/httpapi/route_table.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::app {
namespace {

// The routes whose families are not part of this build, by family. A family
// that lands takes its routes out of this list and registers them.
const char* const kRoutesOfFamiliesNotBuilt[] = {
    // Tool gateway
    // Runtimes and hardware API
    "POST /v1/runtime-copies/offers",
    "GET /v1/runtime-copies/offers/plan",
    "GET /v1/runtime-copies/offers/artifact",
    "POST /v1/runtime/local-network-access",
    "POST /v1/runtime-discovery/scan",
    "POST /v1/runtime-discovery/register",
    "GET /v1/metric-history/{series}",
    // Inference network nodes
    "GET /v1/inference-metrics",
    "GET /v1/inference-metrics/events",
    "GET /v1/inference-network/status",
    "GET /v1/inference-network/events",
    "GET /v1/inference-network/traces",
    "GET /v1/inference-network/traces/{requestId}",
    "POST /v1/inference-network/destinations/{id}/actions",
    "GET /v1/inference-model-deployments",
    "POST /v1/inference-model-deployments",
    "GET /v1/inference-model-deployments/{id}",
    "POST /v1/inference-model-deployments/{id}/attempts",
    "GET /v1/inference-nodes",
    "GET /v1/inference-nodes/{id}",
    "PATCH /v1/inference-nodes/{id}",
    "DELETE /v1/inference-nodes/{id}",
    "GET /v1/inference-nodes/{id}/status",
    "POST /v1/inference-nodes/{id}/actions",
    "POST /v1/inference-nodes/{id}/services/{serviceId}/actions",
    "GET /v1/inference-nodes/{id}/jobs/{jobId}",
    "POST /v1/inference-nodes/{id}/jobs/{jobId}/cancel",
    "POST /v1/inference-nodes/preflight",
    "POST /v1/inference-nodes/join-tokens",
    "DELETE /v1/inference-nodes/join-tokens",
    "POST /v1/inference-nodes/join",
    "GET /v1/inference-node/status",
    "GET /v1/inference-node/jobs/{id}",
    "POST /v1/inference-node/jobs/{id}/cancel",
    "POST /v1/inference-node/tokens",
    "GET /v1/smart-route/requests",
    // Inference pools and network bridge
    "GET /v1/inference-pools",
    "GET /v1/inference-pools/{slug}",
    "PUT /v1/inference-pools/{slug}",
    "DELETE /v1/inference-pools/{slug}",
    "POST /v1/inference-pools/{slug}/actions",
    "GET /v1/inference-pools/{slug}/drill",
    "POST /v1/inference-pools/{slug}/drill",
    "POST /v1/inference-pools/{slug}/traffic-bursts",
    "POST /v1/smart-route/traffic-bursts",
    "POST /v1/services/{id}/cluster/traffic-bursts",
    // Benchmarks, advice and fit API
    "POST /v1/models/fit",
    "POST /v1/models/fit-candidate",
    "POST /v1/models/report-card",
    "POST /v1/models/compare-macs",
    "POST /v1/benchmarks/batch",
    "POST /v1/benchmarks/batch/{id}/share",
    "GET /v1/benchmarks/batch/{id}/share-preview",
    "GET /v1/services/{id}/cluster/benchmarks/options",
    "GET /v1/services/{id}/cluster/benchmarks",
    "POST /v1/services/{id}/cluster/benchmarks",
    "GET /v1/services/{id}/cluster/benchmarks/{runId}",
    "DELETE /v1/services/{id}/cluster/benchmarks/{runId}",
    "POST /v1/services/{id}/cluster/benchmarks/{runId}/stop",
    "POST /v1/services/{id}/cluster/benchmarks/{runId}/restore",
    "POST /v1/services/{id}/cluster/advice",
    // Cluster API
    "GET /v1/services/{id}/cluster/topology",
    "GET /v1/services/{id}/cluster/telemetry",
    "GET /v1/services/{id}/cluster/telemetry/events",
    "GET /v1/services/{id}/cluster/link-history",
    "POST /v1/services/{id}/cluster/discover",
    "POST /v1/services/{id}/cluster/configure-links",
    "POST /v1/services/{id}/cluster/links",
    "POST /v1/services/{id}/cluster/form",
    "POST /v1/services/{id}/cluster/launch",
    "POST /v1/services/{id}/cluster/leave",
    "GET /v1/services/{id}/cluster/speed-test",
    "POST /v1/services/{id}/cluster/speed-test",
    "GET /v1/services/{id}/cluster/capacity-test",
    "POST /v1/services/{id}/cluster/capacity-test",
    "POST /v1/services/{id}/cluster/placements",
    "GET /v1/services/{id}/cluster/formations",
    "POST /v1/services/{id}/cluster/formations",
    "DELETE /v1/services/{id}/cluster/formations/{formationId}",
    "GET /v1/services/{id}/cluster/models",
    "GET /v1/services/{id}/cluster/cached-models",
    "GET /v1/services/{id}/cluster/profiles",
    "POST /v1/services/{id}/cluster/profiles",
    "PUT /v1/services/{id}/cluster/profiles/{profileId}",
    "DELETE /v1/services/{id}/cluster/profiles/{profileId}",
    "POST /v1/services/{id}/cluster/profiles/{profileId}/load",
    "GET /v1/services/{id}/cluster/members",
    "POST /v1/services/{id}/cluster/members",
    "DELETE /v1/services/{id}/cluster/members/{memberId}",
    "POST /v1/services/{id}/cluster/join-tokens",
    "DELETE /v1/services/{id}/cluster/join-tokens",
    "POST /v1/services/{id}/cluster/join",
    "GET /v1/services/{id}/cluster/join.sh",
    "POST /v1/services/{id}/cluster/provision",
    "POST /v1/services/{id}/cluster/prepare-model",
    "POST /v1/services/{id}/cluster/preflight",
    "POST /v1/services/{id}/cluster/plan",
    "POST /v1/services/{id}/cluster/sim/fault",
    "GET /v1/services/{id}/cluster/node-capability",
    "POST /v1/services/{id}/cluster/weight-serve-grants",
    "GET /v1/services/{id}/cluster/weight-files",
    "POST /v1/services/{id}/cluster/rdma-offer",
    "POST /v1/services/{id}/cluster/rdma-ready",
    "POST /v1/services/{id}/cluster/rdma-close",
    "GET /v1/services/{id}/cluster/node-telemetry",
    "GET /v1/services/{id}/cluster/networking",
    "POST /v1/services/{id}/cluster/networking",
    "GET /v1/services/{id}/cluster/members/{memberId}/networking",
    "POST /v1/services/{id}/cluster/members/{memberId}/networking",
    "POST /v1/services/{id}/cluster/members/{memberId}/check",
    "POST /v1/services/{id}/cluster/members/{memberId}/reconnect",
    "POST /v1/services/{id}/cluster/self-check",
    "POST /v1/services/{id}/cluster/membership",
    "DELETE /v1/services/{id}/cluster/membership",
    "POST /v1/services/{id}/cluster/members/{memberId}/claim",
    "GET /v1/services/{id}/cluster/events",
    "GET /v1/services/{id}/cluster/worker/status",
    "POST /v1/services/{id}/cluster/worker/start",
    "POST /v1/services/{id}/cluster/worker/stop",
    // Gauges and usage API
    "GET /v1/usage/overview",
    "GET /v1/usage/summary",
    "GET /v1/usage/daily",
    "GET /v1/usage/breakdown",
    "GET /v1/usage/tools",
    "GET /v1/usage/routes",
    "GET /v1/usage/acceleration",
    "GET /v1/usage/performance",
    "GET /v1/usage/tasks",
    "GET /v1/gauge",
    "GET /v1/gauge/readings",
    "GET /v1/gauge/activity",
    "GET /v1/gauge/statuses",
    "GET /v1/gauge/recommendations",
    "GET /v1/gauge/capacity",
    "GET /v1/gauge/diagnostics",
    "POST /v1/gauge/auth-sessions",
    "GET /v1/gauge/auth-sessions/{id}",
    "DELETE /v1/gauge/auth-sessions/{id}",
    "GET /v1/gauge/alert-rules",
    "POST /v1/gauge/alert-rules",
    "PATCH /v1/gauge/alert-rules/{id}",
    "DELETE /v1/gauge/alert-rules/{id}",
    "GET /v1/gauge/alert-events",
    "PATCH /v1/gauge/alert-events/{id}",
    "GET /v1/gauge/budgets",
    "POST /v1/gauge/budgets",
    "PATCH /v1/gauge/budgets/{id}",
    "DELETE /v1/gauge/budgets/{id}",
    "GET /v1/gauge/providers",
    "GET /v1/gauge/accounts",
    "POST /v1/gauge/accounts",
    "POST /v1/gauge/accounts/detect",
    "PATCH /v1/gauge/accounts/{id}",
    "DELETE /v1/gauge/accounts/{id}",
    "GET /v1/gauge/sources",
    "PUT /v1/gauge/sources/{id}",
    "POST /v1/gauge/refresh",
    "DELETE /v1/gauge/history",
    // Admin guard and central analytics
    "GET /v1/admin-guard/model-provenance",
    "GET /v1/admin-guard/policy",
    "POST /v1/admin-guard/policy",
    "GET /v1/central-analytics/overview",
    "GET /v1/central-analytics/satellites",
    "POST /v1/central-analytics/satellites",
    "DELETE /v1/central-analytics/satellites/{id}",
    "POST /v1/central-analytics/ingest",
    "GET /v1/central-analytics/reporting",
    "PUT /v1/central-analytics/reporting",
    "PATCH /v1/central-analytics/reporting",
    "DELETE /v1/central-analytics/reporting",
};

TEST(RouteRegistration, EveryRouteOfTheTableIsRegisteredOnceOrKnownToWait) {
  halyx::testing::TempDir dir;
  // The service refuses to start on a registration the table does not hold.
  auto a = App::New(ctx::background(), test_config(dir));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto registered = (*a)->api()->registeredRoutes();
  std::set<std::string> waiting(std::begin(kRoutesOfFamiliesNotBuilt), std::end(kRoutesOfFamiliesNotBuilt));
  EXPECT_EQ(waiting.size(), std::size(kRoutesOfFamiliesNotBuilt)) << "a route is listed twice";

  std::set<std::string> table;
  for (const auto& spec : httpapi::routeSpecs()) {
    std::string key = httpapi::routeKey(spec.Method, spec.Path);
    table.insert(key);
    bool served = registered.contains(key);
    if (served && waiting.contains(key)) {
      ADD_FAILURE() << key << " is registered by the " << registered.at(key)
                    << " routes and still listed as waiting for its family";
    } else if (!served && !waiting.contains(key)) {
      ADD_FAILURE() << key << " has no registration";
    }
  }
  for (const auto& [key, family] : registered) {
    EXPECT_TRUE(table.contains(key)) << key << " of the " << family << " routes is not in the route table";
  }
  for (const auto& key : waiting) EXPECT_TRUE(table.contains(key)) << key << " is listed but not in the route table";
  EXPECT_EQ(registered.size() + waiting.size(), table.size());
  EXPECT_TRUE((*a)->Close().has_value());
}

}  // namespace
}  // namespace halyx::app
