// The router over the real SQLite store: privacy locks and their secret
// persist across a reopen of the database file with a new router.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>

#include "internal/gateway/router.h"
#include "internal/gateway/router_fixture_test.h"
#include "internal/store/store.h"

namespace halyx::gateway {
namespace {

using namespace testing;

// The SQLite store seen through the views the router asks for, with the
// privacy-lock view written over its database for this test.
class SQLiteRouterStore : public virtual store::Reader,
                          public virtual store::CatalogVersioner,
                          public virtual store::InferencePoolReader,
                          public virtual SmartRoutePrivacyLockStore {
 public:
  explicit SQLiteRouterStore(std::shared_ptr<store::SQLiteStore> s) : s_(std::move(s)) {}
  template <class T>
  using Found = errs::Result<std::optional<T>>;
  using C = const ctx::Context&;
  using SV = std::string_view;

  Found<domain::Job> FindJob(C c, SV id) override { return s_->FindJob(c, id); }
  Found<domain::Model> FindModel(C c, SV id) override { return s_->FindModel(c, id); }
  Found<domain::Preset> FindPresetBySlug(C c, SV s) override { return s_->FindPresetBySlug(c, s); }
  Found<domain::Provider> FindProvider(C c, SV id) override { return s_->FindProvider(c, id); }
  Found<domain::ResponseRoute> FindResponseRoute(C c, SV id) override { return s_->FindResponseRoute(c, id); }
  Found<domain::RoutePack> FindRoutePackBySlug(C c, SV s) override { return s_->FindRoutePackBySlug(c, s); }
  Found<domain::Service> FindService(C c, SV id) override { return s_->FindService(c, id); }
  Found<domain::Token> FindTokenByHash(C c, SV h) override { return s_->FindTokenByHash(c, h); }
  Found<domain::Token> FindTokenByID(C c, SV id) override { return s_->FindTokenByID(c, id); }
  errs::Result<std::vector<domain::Job>> ListJobs(C c) override { return s_->ListJobs(c); }
  errs::Result<std::vector<domain::Model>> ListModels(C c) override { return s_->ListModels(c); }
  errs::Result<std::vector<domain::Preset>> ListPresets(C c) override { return s_->ListPresets(c); }
  errs::Result<std::vector<domain::Provider>> ListProviders(C c) override { return s_->ListProviders(c); }
  errs::Result<std::vector<domain::RoutePack>> ListRoutePacks(C c) override { return s_->ListRoutePacks(c); }
  errs::Result<std::vector<domain::Service>> ListServices(C c) override { return s_->ListServices(c); }
  errs::Result<std::vector<domain::Token>> ListTokens(C c) override { return s_->ListTokens(c); }
  uint64_t CatalogVersion() const override { return s_->CatalogVersion(); }
  Found<domain::InferencePool> FindInferencePoolBySlug(C c, SV s) override {
    return s_->FindInferencePoolBySlug(c, s);
  }
  errs::Result<std::vector<domain::InferencePool>> ListInferencePools(C c) override {
    return s_->ListInferencePools(c);
  }

  errs::Status DeleteSmartRoutePrivacyLock(C c, SV key) override {
    auto r = s_->db().exec(c, "DELETE FROM smart_route_privacy_locks WHERE key_digest = ?", {key});
    if (!r) return errs::fail(r.error());
    return {};
  }
  errs::Status DeleteSmartRoutePrivacyLocksForPack(C c, SV pack) override {
    auto r = s_->db().exec(c, "DELETE FROM smart_route_privacy_locks WHERE pack_slug = ?", {pack});
    if (!r) return errs::fail(r.error());
    return {};
  }
  errs::Result<std::vector<SmartRoutePrivacyLock>> ListSmartRoutePrivacyLocks(C c, timex::Time now) override {
    auto pruned = s_->db().exec(c, "DELETE FROM smart_route_privacy_locks WHERE expires_at_ms <= ?", {now.unix_milli()});
    if (!pruned) return errs::fail(pruned.error());
    std::vector<SmartRoutePrivacyLock> out;
    auto st = s_->db().query(
        c,
        "SELECT key_digest, pack_slug, owner_digest, route_id, expires_at_ms FROM smart_route_privacy_locks "
        "WHERE expires_at_ms > ?",
        {now.unix_milli()}, [&](store::sqlite::Row& row) -> errs::Status {
          SmartRoutePrivacyLock l;
          int64_t ms = 0;
          auto scanned = row.scan(l.KeyDigest, l.PackSlug, l.OwnerDigest, l.RouteID, ms);
          if (!scanned) return scanned;
          l.ExpiresAt = timex::Time::from_unix_milli(ms);
          out.push_back(std::move(l));
          return {};
        });
    if (!st) return errs::fail(st.error());
    return out;
  }
  errs::Status PutSmartRoutePrivacyLock(C c, const SmartRoutePrivacyLock& l) override {
    auto r = s_->db().exec(
        c,
        "INSERT INTO smart_route_privacy_locks (key_digest, pack_slug, owner_digest, route_id, expires_at_ms) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(key_digest) DO UPDATE SET route_id = excluded.route_id, "
        "expires_at_ms = excluded.expires_at_ms",
        {l.KeyDigest, l.PackSlug, l.OwnerDigest, l.RouteID, l.ExpiresAt.unix_milli()});
    if (!r) return errs::fail(r.error());
    return {};
  }
  errs::Result<std::string> SmartRoutePrivacyLockSecret(C c) override {
    std::string fresh = "0123456789abcdef0123456789abcdef";
    for (auto& ch : fresh) ch = static_cast<char>(ch ^ static_cast<char>(::getpid()));
    auto ins = s_->db().exec(c, "INSERT OR IGNORE INTO smart_route_privacy_lock_secret (id, secret) VALUES (1, ?)",
                             {store::sqlite::Blob(fresh.begin(), fresh.end())});
    if (!ins) return errs::fail(ins.error());
    std::string secret;
    auto found = s_->db().query_row(c, "SELECT secret FROM smart_route_privacy_lock_secret WHERE id = 1", {},
                                    [&](store::sqlite::Row& row) -> errs::Status {
                                      store::sqlite::Blob b;
                                      auto st = row.scan(b);
                                      secret.assign(b.begin(), b.end());
                                      return st;
                                    });
    if (!found) return errs::fail(found.error());
    return secret;
  }

  std::shared_ptr<store::SQLiteStore> s_;
};

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/halyx-gateway-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(SQLiteStore, LockedConversationSurvivesAReopen) {
  TempDir dir;
  const std::string db = dir.path + "/halyx.db";
  auto clock = std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-05-01T10:00:00Z"));
  auto c = ctx::background();
  auto classifier = std::make_shared<FakeClassifier>();
  classifier->answers["Draft the contract"] = {"local"};
  classifier->fallback_answer = {"cloud"};

  auto open = [&] {
    auto s = store::SQLiteStore::OpenSQLite(c, db);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::make_shared<store::SQLiteStore>(std::move(*s));
  };
  const std::string conv_key = "conversation-key-7f3a";
  Request req;
  req.Endpoint = kChat;
  req.Model = "@route/legal";
  req.Affinity = [&] { return RequestAffinity{conv_key, 0, "carol"}; };

  std::string session_before;
  {
    auto raw = open();
    ASSERT_TRUE(raw->PutProvider(c, prov("ollama", "ollama", true, "http://127.0.0.1:11434")));
    ASSERT_TRUE(raw->PutProvider(c, prov("openai", "openai")));
    ASSERT_TRUE(raw->PutModel(c, mdl("ollama/llama3", "ollama", {kChat}, true)));
    ASSERT_TRUE(raw->PutModel(c, mdl("openai/gpt", "openai", {kChat})));
    domain::RoutePack pack;
    pack.ID = "rp-legal";
    pack.Slug = "legal";
    pack.Name = "Legal";
    pack.Enabled = true;
    pack.FallbackModelID = "openai/gpt";
    pack.Routes = {{"local", "Local", "on this machine", "ollama/llama3"}, {"cloud", "Cloud", "hosted", "openai/gpt"}};
    ASSERT_TRUE(raw->PutRoutePack(c, pack));

    auto r = NewRouterWithOptions(std::make_shared<SQLiteRouterStore>(raw), {.Classifier = classifier, .Now = clock});
    req.Body = chat({{"user", text("Draft the contract")}});
    auto first = **r->Resolve(c, req);
    EXPECT_EQ(first.Model.ID, "ollama/llama3");
    r->LockSensitiveConversation(first.RouteDecision.get());
    session_before = r->UpstreamSessionID("openai", conv_key);
    ASSERT_TRUE(raw->Close());
  }

  auto raw = open();
  int rows = 0;
  ASSERT_TRUE(raw->db().query(c, "SELECT key_digest, owner_digest, route_id FROM smart_route_privacy_locks", {},
                              [&](store::sqlite::Row& row) -> errs::Status {
                                std::string key, owner, route;
                                auto st = row.scan(key, owner, route);
                                EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{64}"));
                                EXPECT_TRUE(RE2::FullMatch(owner, "[0-9a-f]{64}"));
                                EXPECT_EQ(key.find(conv_key), std::string::npos);
                                EXPECT_EQ(route, "local");
                                ++rows;
                                return st;
                              }));
  EXPECT_EQ(rows, 1);

  auto r = NewRouterWithOptions(std::make_shared<SQLiteRouterStore>(raw), {.Classifier = classifier, .Now = clock});
  EXPECT_EQ(r->UpstreamSessionID("openai", conv_key), session_before);
  // The lane pins died with the process; the lock restores the lane, and a
  // new task that names the cloud lane stays on the machine.
  req.Body = chat({{"user", text("Draft the contract")}, {"user", text("Compare it with the cloud offer")}});
  auto again = **r->Resolve(c, req);
  EXPECT_EQ(again.Model.ID, "ollama/llama3");
  EXPECT_TRUE(again.RouteDecision->PrivacyLocked);
  EXPECT_EQ(again.RouteDecision->RouteReason, "privacy_lock");
  ASSERT_TRUE(raw->Close());
}

}  // namespace
}  // namespace halyx::gateway
