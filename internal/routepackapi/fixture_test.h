// Fixture of the route pack route tests: the real store in a temporary
// directory, the real gateway router over it, the server frame for
// authentication and audit, budget counters over the store's usage history,
// and the route pack handlers behind the real HTTP server on a loopback port.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gateway/sqlite_router_store.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/telemetrystore/usage_details.h"

namespace halyx::routepackapi::testing {

using namespace httpapi::testing;

inline const std::string kRoutePackAdminToken = "route-pack-service-secret";

// The "code" and "message" of an error answer; empty when it has none.
inline std::string reply_error_code(const Reply& r) {
  auto v = r.json();
  const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_object() && e->as_object().contains("code") ? std::string(e->as_object().at("code").as_string())
                                                                 : std::string();
}
inline std::string reply_error_message(const Reply& r) {
  auto v = r.json();
  const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_object() && e->as_object().contains("message")
             ? std::string(e->as_object().at("message").as_string())
             : std::string();
}

class RoutePackFixture : public ::testing::Test {
 protected:
  void SetUp() override { st = open_store(dir); }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  // Builds the API over what the test stored so far.
  void start(RoutePackDeps deps = {}) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kRoutePackAdminToken;
    server = httpapi::Server::NewServer(cfg, st);
    gateway::RouterOptions router_options;
    router_options.Classifier = classifier;
    router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), std::move(router_options));
    deps.Store = st;
    deps.Router = router;
    if (!deps.LiveModels) {
      deps.LiveModels = [this](const ctx::Context& c) -> errs::Result<std::vector<domain::Model>> {
        return st->ListModels(c);
      };
    }
    if (!deps.Counters) {
      routebudget::Options o;
      auto db = st;
      o.Load = [db](const ctx::Context& c, const domain::UsageEventFilter& f) { return telemetrystore::UsageCost(*db, c, f); };
      o.Now = clock;
      counters = routebudget::New(std::move(o));
      deps.Counters = counters;
    }
    if (!deps.RouterStatus) {
      deps.RouterStatus = [this](const ctx::Context&) { return router_status; };
    }
    if (!deps.Samples) deps.Samples = samples;
    if (!deps.Clock) deps.Clock = clock;
    api = std::make_shared<RoutePackAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("routepacks", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kRoutePackAdminToken}}, body);
  }

  void put_provider(const std::string& id, const std::string& kind, bool enabled = true) {
    domain::Provider p;
    p.ID = id;
    p.Name = id + " name";
    p.Kind = kind;
    p.Scope = "local";
    p.Enabled = enabled;
    ASSERT_TRUE(st->PutProvider(ctx::background(), p).has_value());
  }

  void put_model(const std::string& id, const std::string& provider,
                 std::vector<std::string> families = {"openai.chat_completions"}) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = id;
    m.Scope = "local";
    m.EndpointFamilies = std::move(families);
    ASSERT_TRUE(st->PutModel(ctx::background(), m).has_value());
  }

  void put_service(const std::string& id, const std::string& kind, bool enabled, const std::string& state) {
    domain::Service s;
    s.ID = id;
    s.Name = id;
    s.Kind = kind;
    s.Enabled = enabled;
    s.State = state;
    ASSERT_TRUE(st->PutService(ctx::background(), s).has_value());
  }

  // Two cloud models: "cloud/chat" (chat only) and "cloud/both" (chat and responses).
  void cloud_models() {
    put_provider("cloud", "openai");
    put_model("cloud/chat", "cloud");
    put_model("cloud/both", "cloud", {"openai.chat_completions", "openai.responses"});
  }

  int64_t audit_count(const std::string& action) {
    auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
    EXPECT_TRUE(events.has_value());
    int64_t n = 0;
    if (events) {
      for (const auto& e : *events) n += e.Action == action;
    }
    return n;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<gateway::Router> router;
  // The router model the gateway router asks; absent: none.
  std::shared_ptr<gateway::Classifier> classifier;
  std::shared_ptr<routebudget::Counters> counters;
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::now());
  std::shared_ptr<RoutePackAPI> api;
  std::unique_ptr<LiveServer> live;
  std::string router_status = "ready";
  std::shared_ptr<routesample::Reservoir> samples = routesample::Reservoir::New();
};

}  // namespace halyx::routepackapi::testing
