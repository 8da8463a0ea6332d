// Fixture of the models route tests: the real store in a temporary
// directory, the real gateway router over it, the server frame for
// authentication and audit, a fake provider model lister, and the models
// handlers behind the real HTTP server on a loopback port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::modelsapi::testing {

// The frame's test helpers: live servers, replies, stores in temporary folders.
using namespace httpapi::testing;

inline const std::string kModelsAdminToken = "models-service-secret";

// Lists what the test scripted per provider; counts calls, can hold calls at
// a gate, and fails while told to.
class FakeModelLister : public ProviderModelLister {
 public:
  errs::Result<ProviderModelListResult> ListProviderModels(const ctx::Context&, const std::string& credential,
                                                           const domain::Provider& provider) override {
    calls++;
    {
      std::unique_lock lock(mu);
      credentials.push_back(credential);
      calls_by_provider[provider.ID]++;
      gate_cv.wait(lock, [&] { return gate_open; });
      if (fail) return errs::fail("listing failed");
      ProviderModelListResult out;
      out.Models = lists[provider.ID];
      return out;
    }
  }
  void hold() {
    std::lock_guard lock(mu);
    gate_open = false;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      gate_open = true;
    }
    gate_cv.notify_all();
  }
  // One listed model as the runner's lister writes it.
  static domain::Model listed(const std::string& provider, const std::string& upstream,
                              std::vector<std::string> families = {"openai.chat_completions"}) {
    domain::Model m;
    m.ID = provider + "/" + upstream;
    m.ProviderID = provider;
    m.Name = upstream;
    m.EndpointFamilies = std::move(families);
    m.Metadata["providerSync"] = true;
    m.Metadata["upstreamModelId"] = upstream;
    return m;
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable gate_cv;
  bool gate_open = true;
  bool fail = false;
  std::map<std::string, std::vector<domain::Model>> lists;
  std::map<std::string, int> calls_by_provider;
  std::vector<std::string> credentials;
};

class RecordingModelRunner : public ModelActionStarter {
 public:
  void Start(const ModelActionRequest& request) override {
    std::lock_guard lock(mu);
    started.push_back(request);
  }
  std::mutex mu;
  std::vector<ModelActionRequest> started;
};

class ModelsFixture : public ::testing::Test {
 protected:
  void SetUp() override { st = open_store(dir); }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  void start(ModelsDeps deps = {}) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kModelsAdminToken;
    if (!deps.Store) deps.Store = st;
    if (!deps.Vault) deps.Vault = credentials::NewMemoryVault();
    if (!deps.Router) deps.Router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {});
    if (!deps.Lister) deps.Lister = lister;
    if (!deps.Runner) deps.Runner = runner;
    server = httpapi::Server::NewServer(cfg, st, deps.Vault);
    api = std::make_shared<ModelsAPI>(*server, std::move(deps));
    api->deps().Router->SetDecisionModelSource(api->decisionModelSource());
    auto registered = server->registerRoutes("models", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = kModelsAdminToken,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    return live->send(method, target, headers, body);
  }

  std::string role_token(const std::string& id, const std::string& role, std::vector<std::string> allowed = {}) {
    domain::Token t;
    t.ID = id;
    t.Name = id;
    t.Role = role;
    t.TokenPrefix = "quav_hlx_" + id;
    t.AllowedModels = std::move(allowed);
    std::string secret = "quav_hlx_secret_" + id;
    t.Hash = httpapi::tokenHash(secret);
    t.CreatedAt = timex::now();
    EXPECT_TRUE(st->PutToken(ctx::background(), t).has_value());
    return secret;
  }

  void put_provider(const std::string& id, const std::string& kind, bool enabled = true, bool auto_proxy = false,
                    const std::string& base_url = "", const std::string& credential_ref = "") {
    domain::Provider p;
    p.ID = id;
    p.Name = id + " name";
    p.Kind = kind;
    p.Scope = "local";
    p.Enabled = enabled;
    p.AutoProxyModels = auto_proxy;
    p.BaseURL = base_url;
    p.CredentialRef = credential_ref;
    ASSERT_TRUE(st->PutProvider(ctx::background(), p).has_value());
  }

  void put_model(const std::string& id, const std::string& provider, std::vector<std::string> aliases = {},
                 bool hidden = false, std::vector<std::string> families = {"openai.chat_completions"}) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = id;
    m.Scope = "local";
    m.EndpointFamilies = std::move(families);
    m.Aliases = std::move(aliases);
    m.Hidden = hidden;
    ASSERT_TRUE(st->PutModel(ctx::background(), m).has_value());
  }

  void put_preset(const std::string& slug, const std::string& model_id) {
    domain::Preset p;
    p.ID = "preset-" + slug;
    p.Slug = slug;
    p.Name = slug;
    p.Scope = "local";
    p.ModelID = model_id;
    p.CreatedAt = *timex::parse_rfc3339("2026-01-02T03:04:05.5Z");
    ASSERT_TRUE(st->PutPreset(ctx::background(), p).has_value());
  }

  void put_route_pack(const std::string& slug, const std::string& fallback) {
    domain::RoutePack p;
    p.ID = "pack-" + slug;
    p.Slug = slug;
    p.Name = slug;
    p.Scope = "local";
    p.Enabled = true;
    p.FallbackModelID = fallback;
    p.CreatedAt = timex::now();
    ASSERT_TRUE(st->PutRoutePack(ctx::background(), p).has_value());
  }

  void put_pool(const std::string& slug, const std::vector<std::string>& models) {
    domain::InferencePool pool;
    pool.ID = "pool-" + slug;
    pool.Slug = slug;
    pool.Name = slug;
    pool.Scope = "local";
    pool.Enabled = true;
    pool.Mode = "exact_replicas";
    pool.Strategy = "smart";
    pool.CreatedAt = timex::now();
    pool.UpdatedAt = pool.CreatedAt;
    int n = 0;
    for (const auto& m : models) {
      domain::InferenceTarget t;
      t.ID = "t" + std::to_string(n++);
      t.ModelID = m;
      t.Enabled = true;
      pool.Targets.push_back(t);
    }
    ASSERT_TRUE(st->PutInferencePool(ctx::background(), pool).has_value());
  }

  int64_t audit_count(std::string_view action) {
    auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
    EXPECT_TRUE(events.has_value());
    int64_t n = 0;
    if (events) {
      for (const auto& e : *events) n += e.Action == action ? 1 : 0;
    }
    return n;
  }

  static std::vector<std::string> ids_of(const boost::json::value& body) {
    std::vector<std::string> out;
    for (const auto& item : body.at("data").as_array()) out.emplace_back(item.at("id").as_string());
    return out;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<FakeModelLister> lister = std::make_shared<FakeModelLister>();
  std::shared_ptr<RecordingModelRunner> runner = std::make_shared<RecordingModelRunner>();
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<ModelsAPI> api;
  std::unique_ptr<LiveServer> live;
};

}  // namespace halyx::modelsapi::testing
