// The router over the real SQLite store: privacy locks and their secret
// persist across a reopen of the database file with a new router.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "internal/gateway/router.h"
#include "internal/gateway/router_fixture_test.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/store/store.h"

namespace halyx::gateway {
namespace {

using namespace testing;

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

    auto r = NewRouterWithOptions(NewSQLiteRouterStore(raw), {.Classifier = classifier, .Now = clock});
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

  auto r = NewRouterWithOptions(NewSQLiteRouterStore(raw), {.Classifier = classifier, .Now = clock});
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
