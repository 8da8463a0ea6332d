// Fixture of the control route tests: the real store in a temporary
// directory, the real server frame for authentication and audit, and the
// control handlers behind the real HTTP server on a loopback port.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/controlapi/control_api.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::controlapi::testing {

// The frame's test helpers: live servers, replies, stores in temporary folders.
using namespace httpapi::testing;

inline const std::string kControlAdminToken = "control-service-secret";

// The seven runtimes of the catalogue, the cluster among them, each entry
// carrying the given metadata.
class SevenRuntimeCatalogue : public RuntimeCatalogue {
 public:
  explicit SevenRuntimeCatalogue(boost::json::object metadata = {}) : metadata_(std::move(metadata)) {}
  std::vector<RuntimeDescriptor> Descriptors() const override {
    auto d = [this](std::string id, int64_t port, bool cluster = false) {
      RuntimeDescriptor e;
      e.ID = id;
      e.Name = id;
      e.Kind = id;
      e.Managed = true;
      e.Executable = cluster ? "" : id + "-bin";
      e.DefaultPort = port;
      e.Cluster = cluster;
      e.Metadata = metadata_;
      return e;
    };
    return {d("ollama", 39434),           d("llamacpp", 39454),         d("mlx", 39473),
            d("cliproxy", 39490),         d("foundationmodels", 39493), d("cluster", 39491, true),
            d("images", 39494)};
  }
  std::optional<RuntimeDescriptor> Find(std::string_view id) const override {
    for (auto& d : Descriptors()) {
      if (d.ID == id) return d;
    }
    return std::nullopt;
  }

 private:
  boost::json::object metadata_;
};

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override { st = open_store(dir); }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  // Builds the server and the control API with deps (the store and vault
  // filled in when left empty) and serves the control routes through the
  // server's own table and middleware. server_store, when given, is the
  // store of the frame (audited writes).
  void start(ControlDeps deps = {}, std::shared_ptr<store::Store> server_store = nullptr) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kControlAdminToken;
    if (!deps.Store) deps.Store = st;
    if (!deps.Vault) deps.Vault = credentials::NewMemoryVault();
    server = httpapi::Server::NewServer(cfg, server_store ? server_store : st, deps.Vault);
    api = std::make_shared<ControlAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("control", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = kControlAdminToken) {
    return live->send(method, target, {{"Authorization", "Bearer " + token}}, body);
  }

  // Stores a token with a role; returns its secret.
  std::string role_token(const std::string& id, const std::string& role) {
    domain::Token t;
    t.ID = id;
    t.Name = id;
    t.Role = role;
    t.TokenPrefix = "quav_hlx_" + id;
    std::string secret = "quav_hlx_secret_" + id;
    t.Hash = httpapi::tokenHash(secret);
    t.CreatedAt = timex::now();
    EXPECT_TRUE(st->PutToken(ctx::background(), t).has_value());
    return secret;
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

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<ControlAPI> api;
  std::unique_ptr<LiveServer> live;
};

}  // namespace halyx::controlapi::testing
