// Fixture of the tests that serve the frame over HTTP: a real store that
// counts last-used writes, a fake clock, the server behind the real HTTP
// server, and tokens of any role.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::httpapi::testing {

// Counts last-used writes on top of the real store.
class CountingStore : public store::SQLiteStore {
 public:
  explicit CountingStore(store::SQLiteStore s) : store::SQLiteStore(std::move(s)) {}
  errs::Status TouchTokenLastUsedAt(const ctx::Context& c, std::string_view id, timex::Time t) override {
    touches++;
    return store::SQLiteStore::TouchTokenLastUsedAt(c, id, t);
  }
  std::atomic<int> touches{0};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.path() + "/halyx.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    st = std::make_shared<CountingStore>(std::move(*opened));
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    (void)st->Close();
  }
  void start(ServerConfig cfg = {}) {
    if (cfg.AuthToken.empty()) cfg.AuthToken = "service-secret";
    cfg.Clock = clock;
    server = Server::NewServer(cfg, st);
    registerFamilies(*server);
    live = std::make_unique<LiveServer>(server->Handler());
  }
  // The families a test serves besides the frame's own routes; none here.
  virtual void registerFamilies(Server&) {}
  // Stores a token with the given role; returns its secret.
  std::string token(const std::string& id, const std::string& role, std::vector<std::string> app_access = {},
                    std::optional<timex::Time> expires = std::nullopt) {
    domain::Token t;
    t.ID = id;
    t.Name = id;
    t.Role = role;
    t.AppAccess = std::move(app_access);
    t.ExpiresAt = expires;
    t.TokenPrefix = "quav_hlx_" + id;
    std::string secret = "quav_hlx_secret_" + id;
    t.Hash = tokenHash(secret);
    t.CreatedAt = clock->now();
    auto put = st->PutToken(ctx::background(), t);
    EXPECT_TRUE(put.has_value()) << put.error().message();
    return secret;
  }
  Reply call(const std::string& method, const std::string& target, const std::string& secret,
             const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!secret.empty()) h.emplace_back("Authorization", "Bearer " + secret);
    return live->send(method, target, h, body);
  }
  std::vector<domain::AuditEvent> rejections() {
    domain::AuditEventFilter f;
    f.Action = "access.rejected";
    auto events = st->ListAuditEvents(ctx::background(), f);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<domain::AuditEvent>{};
  }

  TempDir dir;
  std::shared_ptr<CountingStore> st;
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'767'000'000));
  std::shared_ptr<Server> server;
  std::unique_ptr<LiveServer> live;
};

}  // namespace halyx::httpapi::testing
