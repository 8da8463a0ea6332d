// The data-protection step on the real gateway road: a protected request
// reaches the loopback fake provider only redacted, and a refused one not at all.
#include <gtest/gtest.h>

#include <condition_variable>

#include <boost/json/parse.hpp>

#include "internal/gatewayprotection/testutil_test.h"
#include "internal/httpapi/envelope.h"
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

 protected:
  const std::shared_ptr<inferenceapi::gatewayResolver>& plain() const { return inner_; }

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

// "@route/private" chooses the lane "cloud/lane" of the pack the test sets;
// every other id resolves through the store.
class PackResolver : public ProtectedLaneResolver {
 public:
  using ProtectedLaneResolver::ProtectedLaneResolver;
  errs::Result<std::optional<gateway::Resolution>> Resolve(const ctx::Context& c, const gateway::Request& req) override {
    if (req.Model != "@route/private") return plain()->Resolve(c, req);
    gateway::Request lane = req;
    lane.Model = "cloud/lane";
    auto res = plain()->Resolve(c, lane);
    if (!res || !*res) return res;
    std::lock_guard lock(mu);
    (*res)->RoutePack = pack;
    auto decision = std::make_shared<gateway::RouteDecision>();
    decision->RoutePackSlug = pack->Slug;
    decision->SelectedRouteID = "lane-1";
    decision->TargetID = "cloud/lane";
    decision->PrivacyLocked = locked;
    (*res)->RouteDecision = decision;
    return res;
  }
  // The router's retarget: the model with the body, still a choice of the pack.
  std::optional<gateway::Resolution> retarget(const gateway::Resolution& primary, std::string_view model,
                                              std::string_view body) {
    gateway::Request req;
    req.Endpoint = "openai.chat_completions";
    req.Model = std::string(model);
    req.Body = providers::Bytes(std::string(body));
    auto res = plain()->Resolve(ctx::background(), req);
    if (!res || !*res) return std::nullopt;
    (*res)->RoutePack = primary.RoutePack;
    (*res)->RouteDecision = primary.RouteDecision;
    return std::move(**res);
  }
  std::mutex mu;
  std::shared_ptr<const domain::RoutePack> pack;
  bool locked = false;
};

// The final route decisions the road reports, waited for: the report of a
// refused request may come after its answer was sent.
struct FinalDecisions {
  struct Seen {
    gateway::RouteDecision decision;
    std::string model;
    std::optional<inferenceext::gatewayProtectionReading> reading;
  };
  void add(const gateway::Resolution& res, const inferenceext::gatewayProtectionReading* reading) {
    std::lock_guard lock(mu);
    seen.push_back({res.RouteDecision ? *res.RouteDecision : gateway::RouteDecision{}, res.Model.ID,
                    reading ? std::optional(*reading) : std::nullopt});
    cv.notify_all();
  }
  std::optional<Seen> wait(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; })) return std::nullopt;
    return seen[n - 1];
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

// A Smart Route whose lane fails (503) on the real road: the pack's fallback
// gets the body data protection prepared for it, and the live view's report
// names the lane, the target actually called and the evidence.
class FallbackRoad : public inferenceapi::testing::CloudServerTest {
 protected:
  void PutModels() override {
    for (auto id : {"cloud/lane", "cloud/backup", "cloud/private"}) putCloudModel(id, "openai.chat_completions");
  }
  inferenceapi::InferenceConfig Config() override {
    resolver = std::make_shared<PackResolver>(inferenceapi::newStoreGatewayResolver(st));
    inferenceapi::InferenceConfig c;
    c.Resolver = resolver;
    Deps d;
    d.Processor = std::make_shared<testing::FakeProcessor>();
    d.Policy = testing::builtInPolicy;
    d.Retarget = [r = resolver](const http::Request&, std::string_view, std::string_view,
                                const gateway::Resolution& primary, std::string_view model, std::string_view body) {
      return r->retarget(primary, model, body);
    };
    c.DataProtection = roadStep(std::make_shared<Enforcer>(d));
    c.FinalRouteDecision = [this](std::string_view, const gateway::Resolution& res,
                                  const inferenceext::gatewayProtectionReading* reading) { finals.add(res, reading); };
    // Any move of a locked conversation leaves the machine here.
    c.RefusePrivacyLocked = [](http::ResponseWriter& w, const http::Request& r, const gateway::Resolution& primary,
                               const gateway::Resolution&) {
      if (!primary.RouteDecision || !primary.RouteDecision->PrivacyLocked) return false;
      inferenceapi::writePrivateRouteTargetUnavailable(w, r, {});
      return true;
    };
    return c;
  }
  static halyx::testing::CannedReply json(int status, std::string body) {
    halyx::testing::CannedReply r;
    r.status = status;
    r.header.set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  std::shared_ptr<PackResolver> resolver;
  FinalDecisions finals;
};

TEST_F(FallbackRoad, TheFallbackGetsTheBodyPreparedForItAndTheLiveViewSeesIt) {
  struct Case {
    std::string name;
    bool laneProtected;
    std::string onDetected;
    std::string privateUnavailable;  // empty: no private-data target
    std::optional<domain::RoutePackFallbackDataProtection> fallbackSetting;
    bool locked;
    std::string text;
    int status;
    std::vector<std::string> called;  // the provider models called, in order
    std::string lastBodyHas;          // what the last call's body holds
    std::string action, result, fallbackInput;
  } cases[] = {
      {"an unprotected lane's fallback is scanned on its own", false, "redact_continue", "",
       domain::RoutePackFallbackDataProtection{true, "current"}, false, "mail ada@example.com", 200,
       {"lane", "backup"}, "mail [redacted: email]", "redact_continue", "private_data_found", "current"},
      {"a protected lane's fallback gets the redacted body", true, "redact_continue", "", std::nullopt, false,
       "mail ada@example.com", 200, {"lane", "backup"}, "mail [redacted: email]", "redact_continue",
       "private_data_found", ""},
      {"a failed private target falls back with the redacted body", true, "route_to_private_target", "fallback",
       domain::RoutePackFallbackDataProtection{true, "current"}, false, "mail ada@example.com", 200,
       {"private", "backup"}, "mail [redacted: email]", "route_redacted_to_private_target", "private_data_found",
       "current"},
      {"a failed private target that may not fall back", true, "route_to_private_target", "block", std::nullopt,
       false, "mail ada@example.com", 503, {"private"}, "mail [redacted: email]", "block", "unavailable", ""},
      {"the fallback's scan blocks a card", false, "block", "",
       domain::RoutePackFallbackDataProtection{true, "current"}, false, "card 4111 1111 1111 1111", 422, {"lane"},
       "card 4111 1111 1111 1111", "block", "blocked", "current"},
      {"a locked conversation does not fall back off the machine", false, "redact_continue", "", std::nullopt, true,
       "hello there", 503, {"lane"}, "hello there", "", "", ""},
  };
  size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = std::make_shared<domain::RoutePack>();
    pack->Slug = "private";
    domain::RoutePackRoute lane;
    lane.ID = "lane-1";
    lane.TargetModelID = "cloud/lane";
    if (c.laneProtected) lane.DataProtection = domain::RoutePackPathDataProtection{true};
    pack->Routes.push_back(lane);
    pack->FallbackModelID = "cloud/backup";
    pack->DataProtection.emplace();
    pack->DataProtection->OnDetected = c.onDetected;
    pack->DataProtection->OnProcessorUnavailable = "block";
    if (!c.privateUnavailable.empty()) {
      pack->DataProtection->PrivateTarget =
          domain::RoutePackDataProtectionPrivateTarget{"cloud/private", "redacted", c.privateUnavailable};
    }
    pack->FallbackDataProtection = c.fallbackSetting;
    {
      std::lock_guard lock(resolver->mu);
      resolver->pack = pack;
      resolver->locked = c.locked;
    }
    // The lane (or private target) is down; whatever comes next answers.
    size_t before = fake.requests().size();
    fake.reply(json(503, R"({"error":{"message":"overloaded"}})"));
    if (c.status == 200) fake.reply(json(200, R"({"id":"c1","choices":[]})"));
    auto reply = live->send("POST", "/v1/chat/completions",
                            {{"Authorization", "Bearer service-secret"}, {"Content-Type", "application/json"}},
                            R"({"model":"@route/private","messages":[{"role":"user","content":")" + c.text +
                                R"("}]})");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.name == "a locked conversation does not fall back off the machine") {
      EXPECT_EQ(reply.json().at("error").at("code"), "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE");
    }
    if (c.name == "a failed private target that may not fall back") {
      EXPECT_EQ(reply.json().at("error").at("message"), "Private-data target is unavailable.");
    }
    auto sent = fake.requests();
    std::vector<std::string> called;
    for (size_t i = before; i < sent.size(); ++i) {
      std::string model(boost::json::parse(sent[i].body).at("model").as_string());
      called.emplace_back(model.substr(model.find('/') == std::string::npos ? 0 : model.find('/') + 1));
      // Nothing leaves unredacted once the pack's scan found it.
      if (c.text.find('@') != std::string::npos && called.back() != "lane") {
        EXPECT_EQ(sent[i].body.find("ada@example.com"), std::string::npos) << sent[i].body;
      }
    }
    EXPECT_EQ(called, c.called);
    ASSERT_GT(sent.size(), before);
    EXPECT_NE(sent.back().body.find(c.lastBodyHas), std::string::npos) << sent.back().body;

    auto seen = finals.wait(++reports);
    ASSERT_TRUE(seen.has_value());
    const bool fellBack = c.status == 200;
    EXPECT_EQ(seen->decision.Fallback, fellBack);
    if (fellBack) {
      EXPECT_EQ(seen->decision.Reason, "route_unavailable");
      EXPECT_EQ(seen->model, "cloud/backup");
    }
    ASSERT_TRUE(seen->reading.has_value());
    EXPECT_EQ(seen->reading->selectedTargetID, "cloud/lane");
    EXPECT_EQ(seen->reading->evidence.Action, c.action);
    EXPECT_EQ(seen->reading->evidence.Result, c.result);
    EXPECT_EQ(seen->reading->evidence.FallbackInput, c.fallbackInput);
  }
}

}  // namespace
}  // namespace halyx::gatewayprotection
