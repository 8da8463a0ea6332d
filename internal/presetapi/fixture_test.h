// Fixture of the preset route tests: the real store in a temporary directory,
// the real gateway router over it, the server frame for authentication and
// audit, and the preset handlers behind the real HTTP server on a loopback
// port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gateway/sqlite_router_store.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/presetapi/preset_api.h"

namespace halyx::presetapi::testing {

using namespace httpapi::testing;

inline const std::string kPresetAdminToken = "preset-service-secret";

class PresetFixture : public ::testing::Test {
 protected:
  void SetUp() override { st = open_store(dir); }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  void start() {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kPresetAdminToken;
    server = httpapi::Server::NewServer(cfg, st);
    router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {});
    PresetDeps deps;
    deps.Store = st;
    deps.Router = router;
    deps.Clock = clock;
    api = std::make_shared<PresetAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("presets", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kPresetAdminToken}}, body);
  }

  void put_provider(const std::string& id, const std::string& kind) {
    domain::Provider p;
    p.ID = id;
    p.Name = id + " name";
    p.Kind = kind;
    p.Scope = "local";
    p.Enabled = true;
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

  int64_t audit_count(const std::string& action) {
    auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
    EXPECT_TRUE(events.has_value());
    int64_t n = 0;
    if (events) {
      for (const auto& e : *events) n += e.Action == action;
    }
    return n;
  }

  size_t preset_count() {
    auto list = st->ListPresets(ctx::background());
    EXPECT_TRUE(list.has_value());
    return list ? list->size() : 0;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<gateway::Router> router;
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::now());
  std::shared_ptr<PresetAPI> api;
  std::unique_ptr<LiveServer> live;
};

}  // namespace halyx::presetapi::testing
