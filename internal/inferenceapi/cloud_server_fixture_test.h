// A real server with the inference routes behind the real HTTP frame over a
// temporary store, whose provider "cloud" (OpenAI kind, key "sk-up" in the
// vault) is a loopback fake provider. Subclasses put the models their tests
// call.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/credentials/credentials.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/inferenceapi/inference_api.h"
#include "internal/store/sqlite.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::inferenceapi::testing {

// The frame's test helpers: live servers, replies, stores in temporary folders.
using namespace httpapi::testing;

class CloudServerTest : public ::testing::Test {
 protected:
  // The models of the store, put before the server starts.
  virtual void PutModels() {}

  void SetUp() override {
    st = open_store(dir);
    vault = credentials::NewMemoryVault();
    ASSERT_TRUE(vault->Store(ctx::background(), credentials::ProviderRef("cloud"), *credentials::NewSecret("sk-up")));
    domain::Provider p;
    p.ID = "cloud";
    p.Name = "cloud";
    p.Kind = "openai";
    p.BaseURL = fake.base_url() + "/v1";
    p.Enabled = true;
    p.CredentialRef = credentials::ProviderRef("cloud");
    ASSERT_TRUE(st->PutProvider(ctx::background(), p));
    PutModels();
    if (HasFatalFailure()) return;
    httpapi::ServerConfig cfg;
    cfg.AuthToken = "service-secret";
    server = httpapi::Server::NewServer(cfg, st, vault);
    inference = std::make_shared<InferenceAPI>(*server, InferenceConfig{});
    ASSERT_TRUE(server->registerRoutes("inference", routes(inference)));
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
  }

  // A model of the provider "cloud" serving one endpoint family.
  void putCloudModel(const std::string& id, const std::string& family) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = "cloud";
    m.Name = id;
    m.EndpointFamilies = {family};
    ASSERT_TRUE(st->PutModel(ctx::background(), m));
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<credentials::Vault> vault;
  halyx::testing::FakeProvider fake;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<InferenceAPI> inference;
  std::unique_ptr<LiveServer> live;
};

}  // namespace halyx::inferenceapi::testing
