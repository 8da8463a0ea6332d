// The data-protection step on the real gateway road: a protected request
// reaches the loopback fake provider only redacted, and a refused one not at all.
#include <gtest/gtest.h>

#include "internal/gatewayprotection/testutil_test.h"
#include "internal/inferenceapi/cloud_server_fixture_test.h"

namespace halyx::gatewayprotection {
namespace {

// The store's resolution of a model, as if a route pack's protected lane
// had chosen it.
class ProtectedLaneResolver : public inferenceapi::gatewayResolver {
 public:
  explicit ProtectedLaneResolver(std::shared_ptr<inferenceapi::gatewayResolver> inner) : inner_(std::move(inner)) {}
  errs::Result<std::optional<gateway::Resolution>> Resolve(const ctx::Context& c, const gateway::Request& req) override {
    auto res = inner_->Resolve(c, req);
    if (!res || !*res) return res;
    testing::protectLane(**res, "redact_continue", "block");
    return res;
  }
  errs::Result<std::optional<domain::Model>> ResolveModel(const ctx::Context& c, std::string_view id) override {
    return inner_->ResolveModel(c, id);
  }
  errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                    std::string_view id) override {
    return inner_->catalogFindProvider(c, id);
  }
  errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c, std::string_view id) override {
    return inner_->catalogFindService(c, id);
  }

 private:
  std::shared_ptr<inferenceapi::gatewayResolver> inner_;
};

class CountingStats : public dataprotection::StatsRecorder {
 public:
  void Record(domain::DataProtectionStatEvent e) override {
    std::lock_guard lock(mu);
    outcomes.push_back(e.Outcome);
  }
  std::mutex mu;
  std::vector<std::string> outcomes;
};

class ProtectedRoad : public inferenceapi::testing::CloudServerTest {
 protected:
  void PutModels() override { putCloudModel("cloud/chat", "openai.chat_completions"); }
  inferenceapi::InferenceConfig Config() override {
    inferenceapi::InferenceConfig c;
    c.Resolver = std::make_shared<ProtectedLaneResolver>(inferenceapi::newStoreGatewayResolver(st));
    Deps d;
    d.Processor = processor;
    d.Policy = testing::builtInPolicy;
    d.Stats = stats;
    c.DataProtection = roadStep(std::make_shared<Enforcer>(d));
    return c;
  }
  httpapi::testing::Reply chat(std::string_view text) {
    return live->send("POST", "/v1/chat/completions",
                      {{"Authorization", "Bearer service-secret"}, {"Content-Type", "application/json"}},
                      R"({"model":"cloud/chat","messages":[{"role":"user","content":")" + std::string(text) +
                          R"("}]})");
  }
  std::shared_ptr<testing::FakeProcessor> processor = std::make_shared<testing::FakeProcessor>();
  std::shared_ptr<CountingStats> stats = std::make_shared<CountingStats>();
};

TEST_F(ProtectedRoad, TheProviderSeesOnlyRedactedText) {
  auto ok = chat("write to ada@example.com");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header.get("X-Quav-Halyx-Data-Protection"), "applied");
  EXPECT_EQ(ok.header.get("X-Quav-Halyx-Data-Protection-Redactions"), "1");
  EXPECT_EQ(ok.header.get("X-Quav-Halyx-Data-Protection-Categories"), "email");
  EXPECT_EQ(ok.header.get("X-Quav-Halyx-Data-Protection-Processor"), "openai/privacy-filter@q4f16");
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("write to [redacted: email]"), std::string::npos) << sent[0].body;
  EXPECT_EQ(sent[0].body.find("ada@example.com"), std::string::npos);

  // Refusals send nothing.
  auto card = chat("card 4111 1111 1111 1111");
  EXPECT_EQ(card.status, 422);
  EXPECT_EQ(card.json().at("error").at("code"), "DATA_PROTECTION_BLOCKED");
  EXPECT_EQ(card.header.get("X-Quav-Halyx-Data-Protection"), "applied");
  processor->mode = testing::FakeProcessor::NotReady;
  auto down = chat("write to ada@example.com");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.json().at("error").at("message"), "Data Protection is not ready.");
  EXPECT_EQ(fake.requests().size(), 1u);

  std::lock_guard lock(stats->mu);
  EXPECT_EQ(stats->outcomes, (std::vector<std::string>{"redacted_forwarded", "blocked"}));
}

}  // namespace
}  // namespace halyx::gatewayprotection
