// The gateway extensions on the whole server: stored responses and image
// edit uploads through the real routes, the token check and the real HTTP
// server, against a loopback fake provider.
#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"
#include "internal/gateway/router.h"
#include "internal/gateway/smart_route_engine.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/inferenceapi/cloud_server_fixture_test.h"
#include "internal/inferenceapi/extension_hooks.h"
#include "internal/inferenceapi/road.h"
#include "internal/httpapi/server.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"
#include "internal/providers/multipart.h"
#include "internal/usage/usage.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::inferenceapi {
namespace server_extensions_test {

using namespace std::chrono_literals;

class ServerExtensions : public testing::CloudServerTest {
 protected:
  void PutModels() override {
    putCloudModel("cloud/gpt-resp", "openai.responses");
    putCloudModel("cloud/gpt-image", "openai.images");
  }
  httpapi::testing::Reply send(const std::string& method, const std::string& path, const std::string& body = "",
                      std::string contentType = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer service-secret"}};
    if (!body.empty()) headers.emplace_back("Content-Type", contentType);
    return live->send(method, path, headers, body);
  }
  static halyx::testing::CannedReply json(int status, std::string body) {
    halyx::testing::CannedReply r;
    r.status = status;
    r.header.set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
};

TEST_F(ServerExtensions, StoredResponseFollowUpsReachTheSameProvider) {
  fake.reply(json(200, R"({"id":"resp_e2e","object":"response","output":[]})"));
  auto created = send("POST", "/v1/responses", R"({"model":"cloud/gpt-resp","input":"hi"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, R"({"id":"resp_e2e","object":"response","output":[]})");

  fake.reply(json(200, R"({"id":"resp_e2e","status":"completed"})"));
  auto got = send("GET", "/v1/responses/resp_e2e?after=x");
  ASSERT_EQ(got.status, 200) << got.body;
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/responses/resp_e2e");
  EXPECT_EQ(seen[1].raw_query, "after=x");
  EXPECT_TRUE(seen[1].body.empty());

  fake.reply(json(200, R"({"id":"resp_e2e","deleted":true})"));
  auto deleted = send("DELETE", "/v1/responses/resp_e2e");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  auto gone = send("GET", "/v1/responses/resp_e2e");
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("RESPONSE_NOT_FOUND"), std::string::npos);
  EXPECT_EQ(fake.requests().size(), 3u);
}

// The provider lists its models itself: a response created through its
// auto-proxy id has no stored model record behind it, and its follow-ups
// resolve the id the way the create call did.
class AutoProxyResponses : public ServerExtensions {
 protected:
  void PutModels() override {
    auto p = st->FindProvider(ctx::background(), "cloud");
    ASSERT_TRUE(p && *p);
    domain::Provider provider = **p;
    provider.AutoProxyModels = true;
    ASSERT_TRUE(st->PutProvider(ctx::background(), provider));
  }
  InferenceConfig Config() override {
    InferenceConfig cfg;
    cfg.Resolver = newRouterGatewayResolver(
        gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), gateway::RouterOptions{}));
    return cfg;
  }
};

TEST_F(AutoProxyResponses, FollowUpsOfAnAutoProxyResponseReachTheProvider) {
  fake.reply(json(200, R"({"id":"resp_auto","object":"response","output":[]})"));
  auto created = send("POST", "/v1/responses", R"({"model":"cloud/any-model","input":"hi"})");
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_NE(fake.requests()[0].body.find(R"("model":"any-model")"), std::string::npos) << fake.requests()[0].body;

  fake.reply(json(200, R"({"id":"resp_auto","status":"completed"})"));
  auto got = send("GET", "/v1/responses/resp_auto");
  EXPECT_EQ(got.status, 200) << got.body;
  fake.reply(json(200, R"({"object":"list","data":[]})"));
  auto items = send("GET", "/v1/responses/resp_auto/input_items");
  EXPECT_EQ(items.status, 200) << items.body;
  fake.reply(json(200, R"({"id":"resp_auto","deleted":true})"));
  auto deleted = send("DELETE", "/v1/responses/resp_auto");
  EXPECT_EQ(deleted.status, 200) << deleted.body;

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET /v1/responses/resp_auto");
  EXPECT_EQ(seen[2].method + " " + seen[2].path, "GET /v1/responses/resp_auto/input_items");
  EXPECT_EQ(seen[3].method + " " + seen[3].path, "DELETE /v1/responses/resp_auto");
  EXPECT_EQ(send("GET", "/v1/responses/resp_auto").status, 404);
}

TEST_F(AutoProxyResponses, ASmartRouteOnAnEndpointItDoesNotServeIsNamedInTheRefusal) {
  auto refused = send("POST", "/v1/embeddings", R"({"model":"@route/nope","input":"hi"})");
  EXPECT_EQ(refused.status, 400);
  auto body = jsonx::parse(refused.body);
  ASSERT_TRUE(body) << refused.body;
  EXPECT_EQ(jsonx::encode(body->at("error").at("details")),
            R"({"endpoint":"openai.embeddings","model":"@route/nope","routePackSlug":"nope"})")
      << refused.body;
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ServerExtensions, ImageEditReachesTheProviderModelFirst) {
  fake.reply(json(200, R"({"data":[]})"));
  std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na red boat\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ncloud/gpt-image\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"boat.png\"\r\nContent-Type: image/png\r\n\r\n"
      "PNGDATA\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"N\"\r\n\r\n1\r\n"
      "--B--\r\n";
  auto r = send("POST", "/v1/images/edits", form, "multipart/form-data; boundary=B");
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/images/edits");
  auto media = providers::parse_media_type(seen[0].header.get("Content-Type"));
  ASSERT_TRUE(media.has_value());
  providers::MultipartReader reader(http::string_body(seen[0].body), media->params.at("boundary"));
  std::vector<std::string> parts;
  for (;;) {
    auto p = reader.next_part();
    ASSERT_TRUE(p.has_value());
    if (!*p) break;
    auto value = reader.read_part(1 << 20);
    parts.push_back((*p)->form_name + "=" + ((*p)->file_name.empty() ? *value : (*p)->file_name));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"model=gpt-image", "N=1", "prompt=a red boat", "image=boat.png"}));
}

// "@route/coding" picks the lane "cloud/lane", "@preset/fast" calls
// "cloud/gpt-resp"; every other id goes to the store.
class LaneResolver : public gatewayResolver {
 public:
  explicit LaneResolver(std::shared_ptr<store::Store> st) : st_(st), plain_(newStoreGatewayResolver(st)) {}
  errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                    std::string_view id) override {
    return plain_->catalogFindProvider(c, id);
  }
  errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c,
                                                                  std::string_view id) override {
    return plain_->catalogFindService(c, id);
  }
  errs::Result<std::optional<domain::Model>> ResolveModel(const ctx::Context& c, std::string_view id) override {
    return plain_->ResolveModel(c, id);
  }
  errs::Result<std::optional<gateway::Resolution>> Resolve(const ctx::Context& c,
                                                           const gateway::Request& req) override {
    gateway::Request target = req;
    if (req.Model == "@preset/fast") {
      target.Model = "cloud/gpt-resp";
      auto resolved = plain_->Resolve(c, target);
      if (resolved && *resolved) {
        auto preset = st_->FindPresetBySlug(c, "fast");
        if (!preset) return errs::fail(preset.error());
        (*resolved)->Preset = *preset ? **preset : domain::Preset{.Slug = "fast"};
      }
      return resolved;
    }
    if (req.Model != "@route/coding") return plain_->Resolve(c, req);
    target.Model = "cloud/lane";
    auto lane = plain_->Resolve(c, target);
    if (!lane || !*lane) return lane;
    // The pack as it is stored now, as the router's catalogue holds it.
    auto pack = st_->FindRoutePackBySlug(c, "coding");
    if (!pack || !*pack) return errs::fail("route pack coding is not stored");
    (*lane)->RoutePack = std::make_shared<const domain::RoutePack>(**pack);
    auto decision = std::make_shared<gateway::RouteDecision>();
    decision->RoutePackSlug = "coding";
    decision->SelectedRouteID = "fast";
    (*lane)->RouteDecision = decision;
    return lane;
  }

 private:
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<gatewayResolver> plain_;
};

// Records every usage event.
class UsageEvents : public usage::Recorder {
 public:
  void Record(const domain::UsageEvent& event) override {
    std::lock_guard lock(mu);
    events.push_back(event);
  }
  std::mutex mu;
  std::vector<domain::UsageEvent> events;
};

// The Smart Route "coding": one lane on "cloud/lane", falling back to the
// given model; the pipeline over the lane resolver and the server's parts.
class SmartRouteRoad : public ServerExtensions {
 protected:
  void SetUp() override {
    ServerExtensions::SetUp();
    for (auto id : {"cloud/lane", "cloud/backup"}) putCloudModel(id, "openai.chat_completions");
    putPack("cloud/backup");
  }
  void putPack(std::string fallback) {
    auto put = st->PutRoutePack(ctx::background(), httpapi::testing::codingRoutePack("cloud/lane", std::move(fallback)));
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  std::unique_ptr<gatewayPipeline> road(inferenceext::routeBudgetSettings budget = {},
                                        std::shared_ptr<gatewayResolver> resolver = nullptr) {
    if (!resolver) resolver = std::make_shared<LaneResolver>(st);
    GatewayPipelineConfig cfg;
    cfg.Resolver = resolver;
    cfg.Adapters = inference->config().Adapters;
    cfg.Vault = vault;
    cfg.Usage.recorder = usageEvents;
    cfg.Hooks = newGatewayExtensionHooks({st, resolver, inference->config().Adapters, vault, nullptr, nullptr});
    cfg.RouteBudget = budget;
    return std::make_unique<gatewayPipeline>(cfg);
  }
  std::unique_ptr<http::RecordingWriter> call(gatewayPipeline& pipeline) {
    auto w = std::make_unique<http::RecordingWriter>();
    auto r = http::RequestBuilder("POST", "/v1/chat/completions")
                 .body(R"({"model":"@route/coding","messages":[{"role":"user","content":"hi"}]})")
                 .build();
    pipeline.handleGatewayRequestWithUpstreamPath(*w, r, "openai.chat_completions", "");
    return w;
  }
  std::shared_ptr<UsageEvents> usageEvents = std::make_shared<UsageEvents>();
};

TEST_F(SmartRouteRoad, EveryResolvedRequestIsReportedBegunAndEnded) {
  auto resolver = std::make_shared<LaneResolver>(st);
  GatewayPipelineConfig cfg;
  cfg.Resolver = resolver;
  cfg.Adapters = inference->config().Adapters;
  cfg.Vault = vault;
  std::vector<std::string> begun;
  int ended = 0;
  cfg.Hooks.RequestStarted = [&](const gateway::Resolution& res) -> std::function<void()> {
    begun.emplace_back(resolution_route_pack_slug(res));
    return [&ended] { ++ended; };
  };
  gatewayPipeline pipeline(cfg);
  fake.reply(json(200, R"({"id":"c1","choices":[]})"));
  auto served = call(pipeline);
  EXPECT_EQ(served->code(), 200);
  // A request refused before resolution is never counted.
  auto w = std::make_unique<http::RecordingWriter>();
  auto bad = http::RequestBuilder("POST", "/v1/chat/completions").body(R"({"model":7})").build();
  pipeline.handleGatewayRequestWithUpstreamPath(*w, bad, "openai.chat_completions", "");
  EXPECT_EQ(w->code(), 400);
  EXPECT_EQ(begun, (std::vector<std::string>{"coding"}));
  EXPECT_EQ(ended, 1);
}

TEST_F(SmartRouteRoad, ALaneWhoseModelIsGoneFallsBackOrAnswersWhole) {
  auto pipeline = road();
  auto call = [&] { return SmartRouteRoad::call(*pipeline); };
  const std::string gone = R"({"error":{"message":"The MODEL_NOT_FOUND: cloud/lane","pad":")" +
                           std::string(5000, 'p') + R"("}})";
  fake.reply(json(400, gone));
  fake.reply(json(200, R"({"id":"c2","choices":[]})"));
  auto served = call();
  EXPECT_EQ(served->code(), 200) << served->body();
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("\"lane\""), std::string::npos);
  EXPECT_NE(seen[1].body.find("\"backup\""), std::string::npos);

  // With no fallback the lane's 400 arrives whole.
  putPack("cloud/lane");
  fake.reply(json(400, gone));
  auto whole = call();
  EXPECT_EQ(whole->code(), 400);
  EXPECT_EQ(whole->body(), gone);
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(SmartRouteRoad, AnUnavailableLaneIsAnsweredByTheFallback) {
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto previous = logging::set_default(capture);
  auto pipeline = road();
  const std::string unavailable = R"({"error":{"message":"overloaded"}})";
  fake.reply(json(503, unavailable));
  fake.reply(json(200, R"({"id":"c2","choices":[]})"));
  auto served = call(*pipeline);
  EXPECT_EQ(served->code(), 200) << served->body();
  EXPECT_EQ(served->body(), R"({"id":"c2","choices":[]})");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Route-Fallback"), "true");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Route-Fallback-Reason"), "route_unavailable");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Resolved-Model"), "cloud/backup");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Route-Pack"), "coding");
  EXPECT_TRUE(capture->contains("Smart Route choice failed; the fallback answered"));
  {
    std::lock_guard lock(usageEvents->mu);
    ASSERT_EQ(usageEvents->events.size(), 1u);
    EXPECT_TRUE(usageEvents->events[0].RouteFallback);
    EXPECT_EQ(usageEvents->events[0].RouteFallbackReason, "route_unavailable");
    EXPECT_EQ(usageEvents->events[0].RouteTargetID, "cloud/backup");
  }

  // No fallback behind the lane: its 503 arrives as it was sent.
  putPack("cloud/lane");
  fake.reply(json(503, unavailable));
  auto lane = call(*pipeline);
  EXPECT_EQ(lane->code(), 503);
  EXPECT_EQ(lane->body(), unavailable);
  EXPECT_EQ(lane->header().get("X-Quav-Halyx-Route-Fallback"), "false");
  EXPECT_EQ(fake.requests().size(), 3u);
  {
    std::lock_guard lock(usageEvents->mu);
    ASSERT_EQ(usageEvents->events.size(), 2u);
    EXPECT_FALSE(usageEvents->events[1].RouteFallback);
  }
  logging::set_default(previous);
}

// The router model of the tests: always the lane "fast"; it keeps how long
// it was given to answer.
class FastClassifier : public gateway::Classifier {
 public:
  errs::Result<gateway::ClassificationResult> Classify(const ctx::Context& c,
                                                        const gateway::ClassificationRequest&) override {
    auto d = c.deadline();
    if (d) left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx::Clock::now());
    return gateway::ClassificationResult{"fast", false};
  }
  gateway::RouterModelStatus Status(const ctx::Context&) override { return std::string(gateway::RouterModelReady); }
  std::optional<std::chrono::milliseconds> left;
};

// Through the real gateway router: the router model picks the lane, the
// lane answers and the reply carries the router's decision; classification
// ends where the fallback's reserve begins.
TEST_F(SmartRouteRoad, ALaneThatAnswersCarriesTheRouterReceipts) {
  auto classifier = std::make_shared<FastClassifier>();
  auto router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {.Classifier = classifier});
  auto pipeline = road(inferenceext::newRouteBudgetSettings(10s, 4s, 45s, 128, 32), newRouterGatewayResolver(router));
  fake.reply(json(200, R"({"id":"c1","choices":[]})"));
  auto served = call(*pipeline);
  EXPECT_EQ(served->code(), 200) << served->body();
  EXPECT_EQ(served->body(), R"({"id":"c1","choices":[]})");
  const auto& h = served->header();
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Affinity"), "no_key");
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Reason"), "no_conversation");
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Pack"), "coding");
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Lane"), "fast");
  EXPECT_FALSE(h.has("X-Quav-Halyx-Route-Rule"));
  EXPECT_FALSE(h.has("X-Quav-Halyx-Route-Guard"));
  EXPECT_EQ(h.get("X-Quav-Halyx-Resolved-Model"), "cloud/lane");
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Fallback"), "false");
  EXPECT_FALSE(h.has("X-Quav-Halyx-Route-Fallback-Reason"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_NE(fake.requests()[0].body.find("\"lane\""), std::string::npos);
  // 10 s budget less a 4 s reserve: about 6 s to classify, not the 20 s default.
  ASSERT_TRUE(classifier->left.has_value());
  EXPECT_LE(*classifier->left, 6s);
  EXPECT_GT(*classifier->left, 4s);
}

// A router model that is not ready: the router itself chooses the pack's
// fallback, and the receipts say so with the router's reason.
TEST_F(SmartRouteRoad, TheRoutersOwnFallbackChoiceIsReceipted) {
  class Missing : public FastClassifier {
   public:
    gateway::RouterModelStatus Status(const ctx::Context&) override { return "missing"; }
  };
  auto router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {.Classifier = std::make_shared<Missing>()});
  auto pipeline = road({}, newRouterGatewayResolver(router));
  fake.reply(json(200, R"({"id":"c1","choices":[]})"));
  auto served = call(*pipeline);
  EXPECT_EQ(served->code(), 200) << served->body();
  const auto& h = served->header();
  EXPECT_EQ(h.get("X-Quav-Halyx-Resolved-Model"), "cloud/backup");
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Fallback"), "true");
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Fallback-Reason"), "classifier_unavailable");
  EXPECT_EQ(h.get("X-Quav-Halyx-Route-Reason"), "no_conversation");
  EXPECT_FALSE(h.has("X-Quav-Halyx-Route-Lane"));
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The fixture's lane decision: its receipts, and after a fallback the
// merged decision's.
TEST_F(SmartRouteRoad, TheLaneAndFallbackReceiptsFollowTheDecision) {
  auto pipeline = road();
  fake.reply(json(200, R"({"id":"c1","choices":[]})"));
  auto lane = call(*pipeline);
  EXPECT_EQ(lane->code(), 200) << lane->body();
  EXPECT_EQ(lane->header().get("X-Quav-Halyx-Route-Lane"), "fast");
  EXPECT_EQ(lane->header().get("X-Quav-Halyx-Route-Affinity"), "no_key");
  EXPECT_FALSE(lane->header().has("X-Quav-Halyx-Route-Reason"));
  EXPECT_EQ(lane->header().get("X-Quav-Halyx-Route-Fallback"), "false");

  fake.reply(json(503, R"({"error":{"message":"overloaded"}})"));
  fake.reply(json(200, R"({"id":"c2","choices":[]})"));
  auto served = call(*pipeline);
  EXPECT_EQ(served->code(), 200) << served->body();
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Route-Lane"), "fast");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Resolved-Model"), "cloud/backup");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Route-Fallback"), "true");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Route-Fallback-Reason"), "route_unavailable");
}

// The live view hears of each Smart Route request once, with the decision
// it ended with: the lane's, or after a failed lane the fallback's.
TEST_F(SmartRouteRoad, EachRequestReportsItsFinalDecisionOnce) {
  auto router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st),
                                              {.Classifier = std::make_shared<FastClassifier>()});
  auto resolver = newRouterGatewayResolver(router);
  GatewayPipelineConfig cfg;
  cfg.Resolver = resolver;
  cfg.Adapters = inference->config().Adapters;
  cfg.Vault = vault;
  cfg.Hooks = newGatewayExtensionHooks({st, resolver, inference->config().Adapters, vault, nullptr, nullptr});
  std::vector<std::string> finals, failed;
  cfg.Hooks.FinalRouteDecision = [&](std::string_view endpoint, const gateway::Resolution& res,
                                     const inferenceext::gatewayProtectionReading* reading) {
    EXPECT_EQ(reading, nullptr);  // no data protection on this road
    if (!res.RoutePack || !res.RouteDecision) return;
    finals.push_back(std::string(endpoint) + " " + res.RouteDecision->SelectedRouteID + " " + res.Model.ID +
                     (res.RouteDecision->Fallback ? " fallback" : ""));
  };
  cfg.Hooks.FailedRouteDecision = [&](std::string_view endpoint, const gateway::EndpointNotSupportedError& err) {
    failed.push_back(std::string(endpoint) + " " + err.RoutePackSlug + " " + err.ModelID);
  };
  gatewayPipeline pipeline(cfg);

  fake.reply(json(200, R"({"id":"c1","choices":[]})"));
  EXPECT_EQ(call(pipeline)->code(), 200);
  fake.reply(json(503, R"({"error":{"message":"overloaded"}})"));
  fake.reply(json(200, R"({"id":"c2","choices":[]})"));
  EXPECT_EQ(call(pipeline)->code(), 200);
  EXPECT_EQ(finals, (std::vector<std::string>{"openai.chat_completions fast cloud/lane",
                                              "openai.chat_completions fast cloud/backup fallback"}));

  // The pack serves no embeddings: the refusal is reported, and
  // nothing more for that request.
  auto w = std::make_unique<http::RecordingWriter>();
  auto r = http::RequestBuilder("POST", "/v1/embeddings").body(R"({"model":"@route/coding","input":"hi"})").build();
  pipeline.handleGatewayRequestWithUpstreamPath(*w, r, "openai.embeddings", "");
  EXPECT_EQ(w->code(), 400) << w->body();
  EXPECT_EQ(failed, (std::vector<std::string>{"openai.embeddings coding @route/coding"}));
  EXPECT_EQ(finals.size(), 2u);
}

TEST_F(SmartRouteRoad, ASleepingLaneIsCutAndTheFallbackAnswersWithinTheBudget) {
  auto pipeline = road(inferenceext::newRouteBudgetSettings(2s, 1s, 45s, 128, 32));
  auto slow = json(200, R"({"id":"late","choices":[]})");
  slow.header_delay = 5s;
  fake.reply(slow);
  fake.reply(json(200, R"({"id":"c2","choices":[]})"));
  auto start = std::chrono::steady_clock::now();
  auto served = call(*pipeline);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(served->code(), 200) << served->body();
  EXPECT_EQ(served->body(), R"({"id":"c2","choices":[]})");
  EXPECT_EQ(served->header().get("X-Quav-Halyx-Route-Fallback"), "true");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
}

TEST_F(ServerExtensions, AStreamedCreateUnderAPresetRecordsItsRoute) {
  domain::Preset preset;
  preset.ID = "pre_fast";
  preset.Slug = "fast";
  preset.ModelID = "cloud/gpt-resp";
  ASSERT_TRUE(st->PutPreset(ctx::background(), preset).has_value());
  auto resolver = std::make_shared<LaneResolver>(st);
  GatewayPipelineConfig cfg;
  cfg.Resolver = resolver;
  cfg.Adapters = inference->config().Adapters;
  cfg.Vault = vault;
  cfg.Hooks = newGatewayExtensionHooks({st, resolver, inference->config().Adapters, vault, nullptr, nullptr});
  gatewayPipeline pipeline(cfg);

  halyx::testing::CannedReply stream;
  stream.header.set("Content-Type", "text/event-stream");
  stream.body =
      "event: response.created\n"
      "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_streamed\"}}\n\n"
      "data: [DONE]\n\n";
  fake.reply(stream);
  http::RecordingWriter w;
  auto r = http::RequestBuilder("POST", "/v1/responses")
               .body(R"({"model":"@preset/fast","input":"hi","stream":true})")
               .build();
  pipeline.handleGatewayRequestWithUpstreamPath(w, r, "openai.responses", "");
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), stream.body);
  auto route = st->FindResponseRoute(ctx::background(), "resp_streamed");
  ASSERT_TRUE(route.has_value());
  ASSERT_TRUE(route->has_value());
  EXPECT_EQ((*route)->ModelID, "cloud/gpt-resp");
  const auto& meta = (*route)->Metadata;
  ASSERT_TRUE(meta.contains("presetSlug"));
  EXPECT_EQ(meta.at("presetSlug").as_string(), "fast");
  EXPECT_EQ(meta.at("source").as_string(), "responses.create");
}

}  // namespace server_extensions_test
}  // namespace halyx::inferenceapi
