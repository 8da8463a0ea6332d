// Fixture of the access route tests: the real store in a temporary folder,
// the real server frame (authentication, audit) with the access routes
// registered, behind the real HTTP server on a loopback port.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/accessapi/access_api.h"
#include "internal/credentials/credentials.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::accessapi::testing {

using namespace httpapi::testing;
namespace json = boost::json;

inline const std::string kAdminToken = "access-service-secret";

class AccessFixture : public ::testing::Test {
 protected:
  void SetUp() override { st = open_store(dir); }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  void start(AccessDeps deps = {}, httpapi::ServerConfig cfg = {}) {
    cfg.AuthToken = kAdminToken;
    server = httpapi::Server::NewServer(cfg, st, vault);
    api = std::make_shared<AccessAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("access", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    installChatSessions(*server, api);
    live = std::make_unique<LiveServer>(server->Handler());
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = kAdminToken,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return live->send(method, target, headers, body);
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
  size_t token_count() {
    auto all = st->ListTokens(ctx::background());
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<credentials::Vault> vault = credentials::NewMemoryVault();
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<AccessAPI> api;
  std::unique_ptr<LiveServer> live;
};

}  // namespace halyx::accessapi::testing
