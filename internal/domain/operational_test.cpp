#include "internal/domain/operational.h"

#include <gtest/gtest.h>

#include <limits>

#include <boost/json/parse.hpp>

namespace halyx::domain {
namespace {

using std::chrono::seconds;

const timex::Time kT = timex::Time::from_unix(1772360430);  // 2026-03-01T10:20:30Z

TEST(Token, JSONNeverHoldsTheHash) {
  Token t;
  t.ID = "tok_abc";
  t.Name = "Editor";
  t.Scope = ScopeLocal;
  t.Role = TokenRoleInference;
  t.TokenPrefix = "quav_hlx_abcdefgh";
  t.Hash = std::string(64, 'f');
  t.CreatedAt = kT;
  // Limits are always written; empty lists, empty texts and absent times are not.
  EXPECT_EQ(jsonx::encode(t),
            R"({"id":"tok_abc","name":"Editor","scope":"local","role":"inference",)"
            R"("limits":{"maxConcurrentRequests":0,"maxPendingRequests":0,"dailyTokenLimit":0,"monthlyTokenLimit":0},)"
            R"("tokenPrefix":"quav_hlx_abcdefgh","createdAt":"2026-03-01T10:20:30Z"})");

  t.Limits = {.MaxConcurrentRequests = 4, .MonthlyTokenLimit = MaxTokenMonthlyLimit};
  t.AllowedModels = {"ollama/llama3"};
  t.ToolAccess = {{.ToolID = "github.create_issue", .Policy = std::string(ToolPolicyAsk)}};
  t.ToolProfileID = "profile-1";
  t.Labels = {"team.ai"};
  t.AppID = "app-1";
  t.AppAccess = {std::string(AppAccessInference)};
  t.ExpiresAt = kT + std::chrono::hours(24);
  t.LastUsedAt = kT + seconds(1);
  const std::string text = jsonx::encode(t);
  EXPECT_EQ(text,
            R"({"id":"tok_abc","name":"Editor","scope":"local","role":"inference",)"
            R"("limits":{"maxConcurrentRequests":4,"maxPendingRequests":0,"dailyTokenLimit":0,)"
            R"("monthlyTokenLimit":30000000000},"allowedModels":["ollama/llama3"],)"
            R"("toolAccess":[{"toolId":"github.create_issue","policy":"ask"}],"toolProfileId":"profile-1",)"
            R"("labels":["team.ai"],"appId":"app-1","appAccess":["inference"],"expiresAt":"2026-03-02T10:20:30Z",)"
            R"("tokenPrefix":"quav_hlx_abcdefgh","createdAt":"2026-03-01T10:20:30Z",)"
            R"("lastUsedAt":"2026-03-01T10:20:31Z"})");
  auto back = jsonx::decode<Token>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  Token want = t;
  want.Hash.clear();
  EXPECT_EQ(*back, want);
  EXPECT_FALSE(jsonx::decode<Token>(R"({"hash":"x"})", {.refuse_unknown = true}));
}

TEST(Token, Labels) {
  struct Case {
    std::string_view label;
    bool valid;
  };
  const Case cases[] = {
      {"team", true},
      {"a", true},
      {"0.x_y-z", true},
      {"abcdefghijklmnopqrstuvwxyz012345", true},  // 32 bytes
      {"", false},
      {"abcdefghijklmnopqrstuvwxyz0123456", false},
      {"Team", false},
      {"-team", false},
      {".x", false},
      {"te am", false},
      {"tëam", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTokenLabel(c.label), c.valid) << c.label;
}

TEST(ServiceJobAudit, JSONKeys) {
  Service s{.ID = "ollama", .Name = "Ollama", .Kind = "ollama", .State = "running", .Managed = true, .Enabled = true};
  EXPECT_EQ(jsonx::encode(s),
            R"({"id":"ollama","name":"Ollama","kind":"ollama","state":"running","managed":true,"enabled":true})");
  s.BaseURL = "http://127.0.0.1:11434";
  s.Metadata = boost::json::parse(R"({"pid":42,"managedBy":"quav-halyx"})").as_object();
  auto service = jsonx::decode<Service>(jsonx::encode(s), {.refuse_unknown = true});
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(*service, s);

  Job j{.ID = "job-1", .Kind = "runtime.install", .State = std::string(JobStateQueued)};
  EXPECT_EQ(jsonx::encode(j), R"({"id":"job-1","kind":"runtime.install","state":"queued","progress":0})");

  AuditEvent e{.ID = "audit-1", .Action = std::string(AuditActionTokenCreated), .ResourceType = "token",
               .ActorType = std::string(AuditActorSystem), .CreatedAt = kT};
  EXPECT_EQ(jsonx::encode(e),
            R"({"id":"audit-1","action":"token.created","resourceType":"token","actorType":"system",)"
            R"("createdAt":"2026-03-01T10:20:30Z"})");
  e.ResourceID = "tok_1";
  e.ActorType = AuditActorLocalToken;
  e.ActorID = "tok_2";
  e.RequestID = "hlx_req_x";
  e.Metadata = boost::json::parse(R"({"role":"admin"})").as_object();
  auto event = jsonx::decode<AuditEvent>(jsonx::encode(e), {.refuse_unknown = true});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, e);

  EXPECT_TRUE(IsValidAuditResourceType("inference_destination"));
  EXPECT_FALSE(IsValidAuditResourceType("Provider"));
  EXPECT_FALSE(IsValidAuditResourceType(""));

  ResponseRoute r{.ID = "resp_1", .ProviderID = "openai", .ModelID = "openai/gpt-4.1", .CreatedAt = kT};
  EXPECT_EQ(jsonx::encode(r),
            R"({"id":"resp_1","providerId":"openai","modelId":"openai/gpt-4.1","createdAt":"2026-03-01T10:20:30Z"})");
}

TEST(RuntimeTuning, JSONAndReadNormalisation) {
  RuntimeTuningSettings t;
  EXPECT_EQ(jsonx::encode(t),
            R"({"ollama":{"contextLength":0,"parallelRequests":0,"maxLoadedModels":0,"maxQueue":0,)"
            R"("keepAliveMinutes":0,"flashAttention":"","kvCacheType":"","schedSpread":false,"disableThinking":false},)"
            R"("llamacpp":{"contextLength":0,"parallelRequests":0,"threads":0,"batchSize":0,"microBatchSize":0,)"
            R"("flashAttention":"","cacheTypeK":"","cacheTypeV":"","useMmap":"","useMlock":false,"gpuLayers":0,)"
            R"("gpuOffload":""},)"
            R"("mlx":{"parallelRequests":0,"contextLength":0,"kvQuantization":""},"queue":{"maxWaitSeconds":0}})");

  t.MLX.SmartConcurrency = true;
  t.LlamaCpp.GPUOffload = "";
  auto n = t.Normalized();
  EXPECT_EQ(n.LlamaCpp.GPUOffload, "enabled");
  EXPECT_FALSE(n.MLX.SmartConcurrency);
  EXPECT_TRUE(t.MLX.SmartConcurrency);  // the record itself is unchanged
  t.LlamaCpp.GPUOffload = "disabled";
  EXPECT_EQ(t.Normalized().LlamaCpp.GPUOffload, "disabled");

  auto back = jsonx::decode<RuntimeTuningSettings>(jsonx::encode(t), {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(RuntimeTuning, QueueMaxWait) {
  struct Case {
    int64_t seconds;
    timex::Duration want;
  };
  const Case cases[] = {
      {0, seconds(120)},
      {-5, seconds(120)},
      {30, seconds(30)},
      {600, seconds(600)},
      {std::numeric_limits<int64_t>::max(), timex::Duration::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(QueueTuning{c.seconds}.MaxWait(), c.want) << c.seconds;
}

TEST(ConnectedApp, EffectiveStatus) {
  struct Case {
    std::string_view stored;
    timex::Time expires;
    std::string_view want;
  };
  const Case cases[] = {
      {"pending", kT - seconds(1), "expired"},
      {"pending", kT, "expired"},  // an expiry equal to now has passed
      {"pending", kT + seconds(1), "pending"},
      {"approved", kT - seconds(3600), "approved"},
      {"revoked", kT - seconds(1), "revoked"},
  };
  for (const auto& c : cases) {
    ConnectedApp app;
    app.Status = c.stored;
    app.PairingExpiresAt = c.expires;
    EXPECT_EQ(app.EffectiveStatus(kT), c.want) << c.stored;
    EXPECT_EQ(app.Status, c.stored);
  }
}

TEST(ConnectedApp, AccessAndJSON) {
  ConnectedApp app;
  app.ID = "app-1";
  app.ClientID = "com.example.editor";
  app.Name = "Editor";
  app.InstanceURL = "http://192.0.2.10:3939";
  app.Status = ConnectedAppStatusPending;
  app.RequestedAccess = {"inference", "tools"};
  app.GrantedAccess = {"inference"};
  app.PollSecretHash = "secret-hash";
  app.PairingExpiresAt = kT + std::chrono::minutes(15);
  app.CreatedAt = kT;
  EXPECT_TRUE(app.HasAccess("inference"));
  EXPECT_FALSE(app.HasAccess("tools"));  // requested, not granted
  EXPECT_FALSE(app.HasAccess("Inference"));

  EXPECT_EQ(jsonx::encode(app),
            R"({"id":"app-1","clientId":"com.example.editor","name":"Editor","instanceUrl":"http://192.0.2.10:3939",)"
            R"("status":"pending","requestedAccess":["inference","tools"],"grantedAccess":["inference"],)"
            R"("pairingExpiresAt":"2026-03-01T10:35:30Z","createdAt":"2026-03-01T10:20:30Z"})");

  app.RequestedAccess.clear();
  app.ApprovedAt = kT;
  app.RevokedAt = kT + seconds(5);
  app.RevokedBy = ConnectedAppRevokerApp;
  app.ViaInvite = true;
  app.ReportedHealth = ConnectedAppReportedHealth{.Status = "ok", .CheckedAt = kT};
  const std::string text = jsonx::encode(app);
  EXPECT_EQ(text,
            R"({"id":"app-1","clientId":"com.example.editor","name":"Editor","instanceUrl":"http://192.0.2.10:3939",)"
            R"("status":"pending","requestedAccess":[],"grantedAccess":["inference"],"viaInvite":true,)"
            R"("pairingExpiresAt":"2026-03-01T10:35:30Z","createdAt":"2026-03-01T10:20:30Z",)"
            R"("approvedAt":"2026-03-01T10:20:30Z","revokedAt":"2026-03-01T10:20:35Z","revokedBy":"app",)"
            R"("reportedHealth":{"status":"ok","checkedAt":"2026-03-01T10:20:30Z"}})");
  auto back = jsonx::decode<ConnectedApp>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ConnectedApp want = app;
  want.PollSecretHash.clear();
  EXPECT_EQ(*back, want);
}

}  // namespace
}  // namespace halyx::domain
