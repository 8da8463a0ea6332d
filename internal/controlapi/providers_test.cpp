#include <condition_variable>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/controlapi/fixture_test.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::controlapi {
namespace {

namespace json = boost::json;

// The frame's store whose audited writes fail while `fail` is set.
class FailingWriteStore : public store::SQLiteStore {
 public:
  explicit FailingWriteStore(store::SQLiteStore s) : store::SQLiteStore(std::move(s)) {}
  errs::Status WithAuditEvent(const ctx::Context& c, const domain::AuditEvent& event, store::WriteFunc write) override {
    if (fail || take_one_failure()) return errs::fail("disk full");
    return store::SQLiteStore::WithAuditEvent(c, event, std::move(write));
  }
  bool take_one_failure() {
    std::lock_guard lock(mu);
    if (fail_next == 0) return false;
    fail_next--;
    return true;
  }
  std::atomic<bool> fail{false};
  // The next this many audited writes fail.
  std::mutex mu;
  int fail_next = 0;
};

class RecordingProviderState : public ProviderRuntimeState {
 public:
  std::vector<domain::Model> AutoProxyModelsForProvider(const ctx::Context&, const domain::Provider& p) override {
    std::vector<domain::Model> out;
    if (p.ID != "p1") return out;
    for (std::string id : {"p1/discovered", "p1/stored", "ollama/smart-route-arch-router-q4_k_m"}) {
      domain::Model m;
      m.ID = id;
      m.ProviderID = "p1";
      m.Name = id;
      out.push_back(m);
    }
    return out;
  }
  void ProviderChanged(std::string_view id) override { changed.emplace_back(id); }
  void ProviderRemoved(std::string_view id) override { removed.emplace_back(id); }
  std::vector<std::string> changed, removed;
};

// The control routes over a frame whose audited writes can be made to fail.
class FailingFrameFixture : public testing::ControlFixture {
 protected:
  void start_over_frame(ControlDeps deps) {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.path() + "/halyx.db");
    ASSERT_TRUE(opened.has_value());
    frame = std::make_shared<FailingWriteStore>(std::move(*opened));
    start(std::move(deps), frame);
  }
  void TearDown() override {
    ControlFixture::TearDown();
    if (frame) (void)frame->Close();
  }
  // The secret a vault holds under a reference.
  static std::optional<std::string> secret_in(credentials::Vault& v, const std::string& ref) {
    auto got = v.Resolve(ctx::background(), ref);
    if (!got) return std::nullopt;
    return got->Value();
  }
  std::shared_ptr<FailingWriteStore> frame;
};

class ControlProvidersTest : public FailingFrameFixture {
 protected:
  void SetUp() override {
    FailingFrameFixture::SetUp();
    vault = credentials::NewMemoryVault();
    state = std::make_shared<RecordingProviderState>();
    ControlDeps deps;
    deps.Vault = vault;
    deps.ProviderState = state;
    start_over_frame(deps);
  }
  std::optional<std::string> secret(const std::string& ref) { return secret_in(*vault, ref); }
  void put_model(const std::string& id, const std::string& provider, std::vector<std::string> families = {}) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = id;
    m.EndpointFamilies = std::move(families);
    ASSERT_TRUE(st->PutModel(ctx::background(), m).has_value());
  }
  std::shared_ptr<credentials::MemoryVault> vault;
  std::shared_ptr<RecordingProviderState> state;
};

TEST_F(ControlProvidersTest, CreateReplaceAndCredentialTrust) {
  EXPECT_EQ(call("GET", "/v1/providers").body, "{\"data\":[]}\n");
  auto created = call("PUT", "/v1/providers/p1",
                      R"({"name":"Work","kind":"openai","baseUrl":" https://API.example.com/v1 ","credential":" sk-1 "})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto v = created.json();
  EXPECT_EQ(v.at("credentialConfigured"), true);
  EXPECT_FALSE(v.as_object().contains("credentialRef"));
  EXPECT_FALSE(v.as_object().contains("credentialCleared"));
  EXPECT_EQ(v.at("baseUrl"), "https://API.example.com/v1");
  EXPECT_EQ(v.at("locality"), "cloud");
  EXPECT_EQ(secret("credential://p1/default"), " sk-1 ");
  EXPECT_EQ(audit_count("provider.created"), 1);

  // Same endpoint in another spelling keeps the secret.
  auto same = call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","baseUrl":"https://api.example.com:443/v1/"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_FALSE(same.json().as_object().contains("credentialCleared"));
  EXPECT_TRUE(secret("credential://p1/default").has_value());

  // A failed save restores the secret it replaced.
  frame->fail = true;
  auto failed = call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","baseUrl":"https://api.example.com/v1","credential":"sk-2"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json().at("error").at("message"), "Unable to save provider.");
  EXPECT_EQ(secret("credential://p1/default"), " sk-1 ");
  frame->fail = false;

  // Another host without a new secret clears it; a failed save of that
  // change puts the deleted secret back.
  frame->fail = true;
  auto unsaved = call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","baseUrl":"https://other.example.com/v1"})");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(secret("credential://p1/default"), " sk-1 ");
  frame->fail = false;
  auto moved = call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","baseUrl":"https://other.example.com/v1"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json().at("credentialCleared"), true);
  EXPECT_EQ(moved.json().at("credentialConfigured"), false);
  EXPECT_FALSE(secret("credential://p1/default").has_value());
  EXPECT_EQ(state->changed.size(), 3u);
}

TEST_F(ControlProvidersTest, CredentialOfAnotherReferenceAndForbiddenKinds) {
  domain::Provider legacy;
  legacy.ID = "p2";
  legacy.Name = "Legacy";
  legacy.Kind = "openai";
  legacy.Scope = "local";
  legacy.CredentialRef = "credential://legacy/key";
  ASSERT_TRUE(st->PutProvider(ctx::background(), legacy).has_value());
  ASSERT_TRUE(vault->Store(ctx::background(), "credential://legacy/key", *credentials::NewSecret("old")).has_value());
  ASSERT_EQ(call("PUT", "/v1/providers/p2", R"({"name":"Legacy","kind":"openai","credential":"new"})").status, 200);
  EXPECT_EQ(secret("credential://legacy/key"), "new");
  EXPECT_FALSE(secret("credential://p2/default").has_value());

  // The managed runtime secret is never deleted.
  domain::Provider cli;
  cli.ID = "cliproxy";
  cli.Name = "CLI";
  cli.Kind = "cliproxy";
  cli.Scope = "local";
  cli.CredentialRef = "credential://service:cliproxy/api-key";
  ASSERT_TRUE(st->PutProvider(ctx::background(), cli).has_value());
  ASSERT_TRUE(vault->Store(ctx::background(), cli.CredentialRef, *credentials::NewSecret("managed")).has_value());
  auto refused = call("PUT", "/v1/providers/cliproxy", R"({"name":"CLI","kind":"cliproxy","clearCredential":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json().at("error").at("message"), "This provider credential is managed by its runtime service.");
  auto moved = call("PUT", "/v1/providers/cliproxy", R"({"name":"CLI","kind":"cliproxy","baseUrl":"http://127.0.0.1:1"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json().at("credentialCleared"), true);
  EXPECT_EQ(secret(cli.CredentialRef), "managed");
}

TEST_F(ControlProvidersTest, WriteRefusals) {
  ASSERT_EQ(call("PUT", "/v1/providers/taken", R"({"name":"  Team Key ","kind":"anthropic"})").status, 201);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/providers/" + std::string(129, 'a'), "{}", 400, "Provider ID must use letters, numbers, dots, underscores, or hyphens."},
      {"/v1/providers/a%2Fb", "{}", 400, "Provider ID must use letters, numbers, dots, underscores, or hyphens."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","force":true})", 400, "Request body must be a valid provider object."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai"}{})", 400, "Request body must be a valid provider object."},
      {"/v1/providers/p", R"({"id":"q","name":"x","kind":"openai"})", 400, "Provider ID in path and body must match."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","credential":"","clearCredential":true})", 400, "Use credential or clearCredential, not both."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","localityOverride":""})", 400, "Provider locality override must be local or cloud."},
      {"/v1/providers/p", R"({"name":"  ","kind":"openai"})", 400, "Provider name is required."},
      {"/v1/providers/p", R"({"name":"x","kind":"OpenAI"})", 400, "Provider kind is not supported."},
      {"/v1/providers/p", R"({"name":"x","kind":"images","credential":"k"})", 400, "Provider kind does not accept credentials."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","scope":"Local"})", 400, "Provider scope is not supported."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","baseUrl":"https://h/x?q=1"})", 400, "Provider base URL must be an HTTP or HTTPS URL with scheme and host."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","baseUrl":"ftp://h"})", 400, "Provider base URL must be an HTTP or HTTPS URL with scheme and host."},
      // Port digits run into text: no path may follow the authority without a "/".
      {"/v1/providers/p", R"({"name":"x","kind":"openai","baseUrl":"https://api.example.com:443munity/v1"})", 400, "Provider base URL must be an HTTP or HTTPS URL with scheme and host."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","credential":"   "})", 400, "Provider credential must not be empty."},
      {"/v1/providers/p", R"({"name":"team key","kind":"openai"})", 409, "Provider name is already in use."},
      {"/v1/providers/taken", R"({"name":"x","kind":"openai","createOnly":true})", 409, "Provider ID is already in use."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","modelSelection":{"mode":"some","modelIds":[]}})", 400, "Choose all or custom models."},
      {"/v1/providers/p", R"({"name":"x","kind":"openai","modelSelection":{"mode":"custom","modelIds":["other/m"]}})", 400, "Choose models from this provider."},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json().at("error").at("message"), json::value(c.message)) << c.body;
  }
  auto named = call("PUT", "/v1/providers/p", R"({"name":"team key","kind":"openai"})");
  EXPECT_EQ(named.json().at("error").at("details"),
            (json::value{{"providerName", "  Team Key "}, {"conflictingProviderId", "taken"}}));
  EXPECT_EQ(call("PUT", "/v1/providers/p", R"({"name":"x","kind":"openai","baseUrl":"http://u:p@h"})")
                .json().at("error").at("param"), "baseUrl");
  EXPECT_EQ(audit_count("provider.created"), 1);
  EXPECT_FALSE(st->FindProvider(ctx::background(), "p")->has_value());
  // Renaming to another letter case of its own name is no conflict.
  EXPECT_EQ(call("PUT", "/v1/providers/taken", R"({"name":"TEAM KEY","kind":"anthropic"})").status, 200);
}

TEST_F(ControlProvidersTest, KindChangeSelectionAndDeleteDependencies) {
  ASSERT_EQ(call("PUT", "/v1/providers/p1", R"({"name":"One","kind":"openai","credential":"k"})").status, 201);
  put_model("p1/chat", "p1", {"openai.chat_completions"});
  put_model("solo", "p1");
  auto kind = call("PUT", "/v1/providers/p1", R"({"name":"One","kind":"images"})");
  EXPECT_EQ(kind.status, 409);
  EXPECT_EQ(kind.json().at("error").at("details").at("modelId"), "p1/chat");

  auto sel = call("PUT", "/v1/providers/p1",
                  R"({"name":"One","kind":"openai","modelSelection":{"mode":"custom","modelIds":["p1/any","solo"]}})");
  ASSERT_EQ(sel.status, 200) << sel.body;
  EXPECT_EQ(sel.json().at("metadata").at("modelSelection").at("modelIds").as_array().size(), 2u);

  domain::Preset preset;
  preset.ID = "preset-1";
  preset.Slug = "fast";
  preset.Name = "Fast";
  preset.ModelID = "elsewhere/m";
  preset.Acceleration = domain::PresetAccelerationProfile{};
  preset.Acceleration->DraftModelID = "solo";
  ASSERT_TRUE(st->PutPreset(ctx::background(), preset).has_value()) ;
  auto blocked = call("DELETE", "/v1/providers/p1");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.json().at("error").at("details").at("presetSlugs"), (json::array{"fast"}));
  ASSERT_TRUE(st->DeletePresetBySlug(ctx::background(), "fast").has_value());

  frame->fail = true;
  EXPECT_EQ(call("DELETE", "/v1/providers/p1").status, 500);
  EXPECT_EQ(secret("credential://p1/default"), "k");
  frame->fail = false;

  // Pools alone do not block a delete, but they count as dependencies.
  domain::InferencePool pool;
  pool.ID = "pool-1";
  pool.Slug = "team";
  pool.Name = "Team";
  domain::InferenceTarget target;
  target.ModelID = "solo";
  pool.Targets.push_back(target);
  auto put_pool = st->PutInferencePool(ctx::background(), pool);
  ASSERT_TRUE(put_pool.has_value()) << put_pool.error().message();
  auto deps = modelDependenciesForProvider(*st, ctx::background(), "p1");
  ASSERT_TRUE(deps.has_value()) << deps.error().message();
  EXPECT_EQ(deps->modelIDs, (std::vector<std::string>{"p1/chat", "solo"}));
  EXPECT_EQ(deps->inferencePoolSlugs, std::vector<std::string>{"team"});
  EXPECT_TRUE(modelDependenciesForModelIDs(*st, ctx::background(), {})->presetSlugs.empty());

  auto gone = call("DELETE", "/v1/providers/p1");
  EXPECT_EQ(gone.status, 204);
  EXPECT_FALSE(secret("credential://p1/default").has_value());
  EXPECT_TRUE(st->ListModels(ctx::background())->empty());
  EXPECT_EQ(state->removed, std::vector<std::string>{"p1"});
  EXPECT_EQ(call("DELETE", "/v1/providers/p1").status, 404);
}

TEST_F(ControlProvidersTest, CheckAndControlModels) {
  domain::Provider p;
  p.ID = "p1";
  p.Name = "One";
  p.Kind = "openai";
  p.Scope = "local";
  p.Enabled = true;
  p.CredentialRef = "credential://p1/default";
  ASSERT_TRUE(st->PutProvider(ctx::background(), p).has_value());
  auto missing = call("POST", "/v1/providers/p1/actions", R"({"action":"check"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json().at("error").at("message"), "Unable to resolve provider credential.");
  ASSERT_TRUE(vault->Store(ctx::background(), p.CredentialRef, *credentials::NewSecret("k")).has_value());
  auto checked = call("POST", "/v1/providers/p1/actions", R"({"action":"check"})");
  EXPECT_EQ(checked.status, 200);
  EXPECT_EQ(checked.json().at("status"), "disabled");
  EXPECT_EQ(checked.json().at("credentialPresent"), true);
  EXPECT_EQ(call("POST", "/v1/providers/p1/actions", R"({"action":"probe"})").status, 400);

  put_model("p1/stored", "p1");
  put_model("ollama/smart-route-arch-router-q4_k_m", "p1");
  auto plain = call("GET", "/v1/control/models").json();
  ASSERT_EQ(plain.at("data").as_array().size(), 1u);
  EXPECT_EQ(plain.at("data").at(0).at("canLeaveMachine"), true);
  EXPECT_EQ(call("GET", "/v1/control/models?include_discovered=TRUE").json().at("data").as_array().size(), 1u);
  auto discovered = call("GET", "/v1/control/models?include_discovered=true").json();
  ASSERT_EQ(discovered.at("data").as_array().size(), 2u);
  EXPECT_EQ(discovered.at("data").at(1).at("id"), "p1/discovered");
  EXPECT_TRUE(call("GET", "/v1/control/models?provider_id=nobody").json().at("data").as_array().empty());
}

TEST_F(ControlProvidersTest, CloudEndpointsLocalityAndViews) {
  struct Case {
    std::string body;
    int status;
    std::string message;  // the adapters' own sentence for a refusal
  } cases[] = {
      {R"({"name":"B","kind":"bedrock"})", 400, "Enter a valid AWS region or endpoint URL."},
      {R"({"name":"B","kind":"bedrock","metadata":{"region":"us-east-1","authMethod":"magic"}})", 400,
       "Bedrock authentication must be \"apiKey\" or \"aws\"."},
      {R"({"name":"A","kind":"azure","baseUrl":"https://r.openai.azure.com/openai/deployments/x"})", 400,
       "Use the Azure resource endpoint and enter deployment names separately."},
      {R"({"name":"A","kind":"azure","baseUrl":"https://r.openai.azure.com","metadata":{"azureDeployments":["a/b"]}})",
       400, "Enter valid Azure deployment names."},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/v1/providers/cloud", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json().at("error").at("code"), "INVALID_REQUEST") << c.body;
    EXPECT_EQ(r.json().at("error").at("message"), json::value(c.message)) << c.body;
    EXPECT_FALSE(r.json().at("error").as_object().contains("details")) << c.body;
  }
  EXPECT_FALSE(st->FindProvider(ctx::background(), "cloud")->has_value());

  // The resolved endpoint replaces the one sent.
  auto azure = call("PUT", "/v1/providers/cloud",
                    R"({"name":"A","kind":"azure","baseUrl":"https://r.openai.azure.com","metadata":{"azureDeployments":["gpt-4o"]}})");
  ASSERT_EQ(azure.status, 201) << azure.body;
  EXPECT_EQ(azure.json().at("baseUrl"), "https://r.openai.azure.com/openai/v1");

  // An override stands until it is cleared; a write without either keeps it.
  auto local = call("PUT", "/v1/providers/cloud",
                    R"({"name":"A","kind":"azure","baseUrl":"https://r.openai.azure.com","localityOverride":"local"})");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.json().at("localityOverride"), "local");
  EXPECT_EQ(local.json().at("locality"), "local");
  auto kept = call("PUT", "/v1/providers/cloud", R"({"name":"A","kind":"azure","baseUrl":"https://r.openai.azure.com"})");
  EXPECT_EQ(kept.json().at("localityOverride"), "local");
  auto cleared = call("PUT", "/v1/providers/cloud",
                      R"({"name":"A","kind":"azure","baseUrl":"https://r.openai.azure.com","clearLocalityOverride":true})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(cleared.json().as_object().contains("localityOverride"));
  EXPECT_EQ(cleared.json().at("locality"), "cloud");

  // A view sent back as it came is not a request.
  auto view = call("GET", "/v1/providers/cloud");
  ASSERT_EQ(view.status, 200);
  auto echoed = call("PUT", "/v1/providers/cloud", view.body);
  EXPECT_EQ(echoed.status, 400);
  EXPECT_EQ(echoed.json().at("error").at("code"), "INVALID_JSON");

  // A cluster provider never shows its base URL.
  auto cluster = call("PUT", "/v1/providers/mesh", R"({"name":"Mesh","kind":"cluster","baseUrl":"http://10.0.0.2:39491"})");
  ASSERT_EQ(cluster.status, 201) << cluster.body;
  EXPECT_FALSE(cluster.json().as_object().contains("baseUrl"));
  auto listed = call("GET", "/v1/providers").json();
  for (const auto& p : listed.at("data").as_array()) {
    if (p.at("id") == "mesh") {
      EXPECT_FALSE(p.as_object().contains("baseUrl"));
    }
  }
  EXPECT_EQ((*st->FindProvider(ctx::background(), "mesh"))->BaseURL, "http://10.0.0.2:39491");
}

// A memory vault whose operations on secrets fail on demand: reads while
// `fail_resolve`, deletes while `fail_delete`, and every store once
// `stores_left` successful stores are used up (negative: no limit). The
// record of pending changes fails only while `fail_pending`.
class FaultyVault : public credentials::Vault {
 public:
  errs::Result<credentials::Secret> Resolve(const ctx::Context& c, const credentials::Ref& ref) override {
    if (fail_resolve && !pending(ref)) return errs::fail("keyring is locked");
    return inner->Resolve(c, ref);
  }
  errs::Status Store(const ctx::Context& c, const credentials::Ref& ref, const credentials::Secret& secret) override {
    if (pending(ref)) {
      if (fail_pending) return errs::fail("keyring refused the write");
      return inner->Store(c, ref, secret);
    }
    if (stores_left == 0) return errs::fail("keyring refused the write");
    if (stores_left > 0) stores_left--;
    return inner->Store(c, ref, secret);
  }
  errs::Status Delete(const ctx::Context& c, const credentials::Ref& ref) override {
    if (fail_delete && !pending(ref)) return errs::fail("keyring refused the delete");
    return inner->Delete(c, ref);
  }
  static bool pending(const credentials::Ref& ref) { return ref == credentials::kPendingChangesRef; }
  std::shared_ptr<credentials::MemoryVault> inner = credentials::NewMemoryVault();
  std::atomic<bool> fail_resolve{false}, fail_delete{false}, fail_pending{false};
  std::atomic<int> stores_left{-1};
};

class ControlProviderVaultFaultsTest : public FailingFrameFixture {
 protected:
  void SetUp() override {
    FailingFrameFixture::SetUp();
    ControlDeps deps;
    deps.Vault = vault;
    start_over_frame(deps);
  }
  std::optional<std::string> secret(const std::string& ref) { return secret_in(*vault->inner, ref); }
  std::shared_ptr<FaultyVault> vault = std::make_shared<FaultyVault>();
};

TEST_F(ControlProviderVaultFaultsTest, VaultFailuresLeaveRecordsAndSecretsAsTheyWere) {
  const std::string body = R"({"name":"Work","kind":"openai","credential":"k2"})";
  struct Case {
    std::string name;
    std::function<void()> arm;
    std::string method, body;
    std::string message;
  } cases[] = {
      {"unreadable old secret", [&] { vault->fail_resolve = true; }, "PUT", body,
       "Unable to store provider credential."},
      {"refused store", [&] { vault->stores_left = 0; }, "PUT", body, "Unable to store provider credential."},
      // Without a record of the change in progress the secret is not touched.
      {"refused pending record", [&] { vault->fail_pending = true; }, "PUT", body,
       "Unable to store provider credential."},
      {"refused clear", [&] { vault->fail_delete = true; }, "PUT", R"({"name":"Work","kind":"openai","clearCredential":true})",
       "Unable to delete provider credential."},
      {"refused delete", [&] { vault->fail_delete = true; }, "DELETE", "", "Unable to delete provider credential."},
      // The save fails and so does putting the old secret back.
      {"save and restore fail", [&] { frame->fail = true; vault->stores_left = 1; }, "PUT", body,
       "Unable to restore provider credential after save failure."},
      {"delete and restore fail", [&] { frame->fail = true; vault->stores_left = 0; }, "DELETE", "",
       "Unable to restore provider credential after delete failure."},
  };
  ASSERT_EQ(call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","credential":"k1"})").status, 201);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    auto r = call(c.method, "/v1/providers/p1", c.body);
    vault->fail_resolve = false;
    vault->fail_delete = false;
    vault->fail_pending = false;
    vault->stores_left = -1;
    frame->fail = false;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json().at("error").at("code"), "CREDENTIAL_STORE_ERROR");
    EXPECT_EQ(r.json().at("error").at("message"), json::value(c.message));
    auto stored = st->FindProvider(ctx::background(), "p1");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->CredentialRef, "credential://p1/default");
    if (c.name == "save and restore fail") {
      // The failed restore leaves what the failed save wrote; put it right.
      EXPECT_EQ(secret("credential://p1/default"), "k2");
      ASSERT_TRUE(vault->inner->Store(ctx::background(), "credential://p1/default", *credentials::NewSecret("k1")));
    } else if (c.name == "delete and restore fail") {
      EXPECT_FALSE(secret("credential://p1/default").has_value());
      ASSERT_TRUE(vault->inner->Store(ctx::background(), "credential://p1/default", *credentials::NewSecret("k1")));
    } else {
      EXPECT_EQ(secret("credential://p1/default"), "k1");
    }
  }
  EXPECT_EQ(audit_count("provider.updated"), 0);
  EXPECT_EQ(audit_count("provider.deleted"), 0);
}

// A memory vault that holds a store of one value until released.
class GatedVault : public credentials::Vault {
 public:
  errs::Result<credentials::Secret> Resolve(const ctx::Context& c, const credentials::Ref& ref) override {
    return inner->Resolve(c, ref);
  }
  errs::Status Store(const ctx::Context& c, const credentials::Ref& ref, const credentials::Secret& secret) override {
    if (secret.Value() == gated_value) {
      std::unique_lock lock(mu);
      reached = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return inner->Store(c, ref, secret);
  }
  errs::Status Delete(const ctx::Context& c, const credentials::Ref& ref) override { return inner->Delete(c, ref); }
  void wait_reached() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::shared_ptr<credentials::MemoryVault> inner = credentials::NewMemoryVault();
  std::string gated_value;
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
};

class ControlProviderVaultOrderTest : public FailingFrameFixture {
 protected:
  void SetUp() override {
    FailingFrameFixture::SetUp();
    ControlDeps deps;
    deps.Vault = vault;
    start_over_frame(deps);
  }
  void TearDown() override {
    vault->release();
    FailingFrameFixture::TearDown();
  }
  std::shared_ptr<GatedVault> vault = std::make_shared<GatedVault>();
};

// A write whose save fails puts back the secret it found; a second write of
// the same provider waits for it, so that restore never undoes the second
// write's secret.
TEST_F(ControlProviderVaultOrderTest, ConcurrentWritesOfOneReferenceDoNotUndoEachOther) {
  ASSERT_EQ(call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","credential":"k0"})").status, 201);
  vault->gated_value = "a";
  {
    std::lock_guard lock(frame->mu);
    frame->fail_next = 1;
  }
  testing::Reply first, second;
  std::thread a([&] { first = call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","credential":"a"})"); });
  vault->wait_reached();
  std::thread b([&] { second = call("PUT", "/v1/providers/p1", R"({"name":"Work","kind":"openai","credential":"b"})"); });
  // Give the second write the chance to reach the vault before the first
  // one's save fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  vault->release();
  a.join();
  b.join();
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(second.status, 200) << second.body;
  auto held = vault->inner->Resolve(ctx::background(), "credential://p1/default");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Value(), "b");
}

TEST(ProviderHelpers, CanonicalCredentialTarget) {
  EXPECT_EQ(canonicalCredentialTarget("https://API.Example.com:443/v1//"), canonicalCredentialTarget("https://api.example.com/v1"));
  EXPECT_NE(canonicalCredentialTarget("https://h/V1"), canonicalCredentialTarget("https://h/v1"));
  EXPECT_EQ(canonicalCredentialTarget("http://h:80/x"), "http://h/x");
  EXPECT_EQ(canonicalCredentialTarget("https://h:80/x"), "https://h:80/x");
  // The host ends where the port begins, whatever text follows the digits.
  EXPECT_NE(canonicalCredentialTarget("https://api.example.com:443munity/v1"),
            canonicalCredentialTarget("https://api.example.community/v1"));
  EXPECT_TRUE(sameProviderName(" Straße ", "STRASSE") == false);  // simple folding only
  EXPECT_TRUE(sameProviderName(" ÉCOLE", "école "));
}

}  // namespace
}  // namespace halyx::controlapi
