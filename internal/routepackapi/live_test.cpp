// The live view over HTTP: the snapshot, and the event stream read from a
// socket as a browser reads it, fresh, resumed with Last-Event-ID, or lost.
#include <string>

#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"

namespace halyx::routepackapi {
namespace {

using testing::RoutePackFixture;

// The Smart Route event stream, resumed from last_event_id when one is given.
class StreamClient : public httpapi::testing::EventStreamClient {
 public:
  StreamClient(int port, const std::string& token, const std::string& last_event_id)
      : EventStreamClient(port, "/v1/smart-route/events", headers(token, last_event_id)) {}

 private:
  static std::vector<std::pair<std::string, std::string>> headers(const std::string& token,
                                                                  const std::string& last_event_id) {
    std::vector<std::pair<std::string, std::string>> h{{"Authorization", "Bearer " + token}};
    if (!last_event_id.empty()) h.emplace_back("Last-Event-ID", last_event_id);
    return h;
  }
};

class LiveView : public RoutePackFixture {
 protected:
  void observe(const std::string& route) {
    routetrace::Observation o;
    o.RoutePackSlug = "coding";
    o.RouteID = route;
    o.TargetModelID = "cloud/chat";
    o.Affinity = "classified";
    recorder->Observe(o);
  }
  std::shared_ptr<routetrace::Recorder> recorder = routetrace::Recorder::New();
};

TEST_F(LiveView, FreshResumedAndLostStreams) {
  cloud_models();
  RoutePackDeps deps;
  deps.Recorder = recorder;
  start(deps);
  ASSERT_EQ(call("PUT", "/v1/route-packs/coding", R"({"name":"C","fallbackModelId":"cloud/chat"})").status, 201);

  {
    StreamClient fresh(live->port(), testing::kRoutePackAdminToken, "");
    ASSERT_TRUE(fresh.read_until("event: snapshot\ndata: "));
    EXPECT_NE(fresh.text.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(fresh.text.find("X-Accel-Buffering: no"), std::string::npos);
    EXPECT_EQ(fresh.occurrences("id: "), 0);  // the snapshot carries no id
    observe("a");
    ASSERT_TRUE(fresh.read_until("id: 1\nevent: decision\ndata: {\"id\":\"1\""));
  }
  observe("a");
  observe("b");

  StreamClient resumed(live->port(), testing::kRoutePackAdminToken, "1");
  ASSERT_TRUE(resumed.read_until("event: decision", 2));
  EXPECT_EQ(resumed.occurrences("event: snapshot"), 0);
  EXPECT_NE(resumed.text.find("id: 2\n"), std::string::npos);
  EXPECT_NE(resumed.text.find("id: 3\n"), std::string::npos);
  EXPECT_EQ(resumed.occurrences("id: 1\n"), 0);

  StreamClient lost(live->port(), testing::kRoutePackAdminToken, "abc");
  ASSERT_TRUE(lost.read_until("event: snapshot_required\ndata: "));
  EXPECT_EQ(lost.occurrences("event: snapshot\n"), 0);

  auto status = call("GET", "/v1/smart-route/live");
  ASSERT_EQ(status.status, 200) << status.body;
  auto body = status.json().as_object();
  EXPECT_EQ(body.at("object"), "quav.halyx.smart_route_live");
  EXPECT_EQ(body.at("decisions"), 3);
  const auto& recent = body.at("recentDecisions").as_array();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].as_object().at("id"), "3");
  const auto& pack = body.at("packs").as_array()[0].as_object();
  EXPECT_EQ(pack.at("slug"), "coding");
  EXPECT_EQ(pack.at("decisions"), 3);
}

TEST_F(LiveView, KeepAliveAndSlowSubscribers) {
  cloud_models();
  RoutePackDeps deps;
  deps.Recorder = routetrace::Recorder::New(
      {.Events = routetrace::EventRing::New({.Capacity = 64, .SubscriberBuffer = 2})});
  deps.KeepAlive = std::chrono::milliseconds(50);
  recorder = deps.Recorder;
  start(deps);
  StreamClient idle(live->port(), testing::kRoutePackAdminToken, "0");
  ASSERT_TRUE(idle.read_until(": keep-alive\n\n"));

  // A stream whose queue overflows is told to reload and ends; the
  // publisher never waits for it.
  StreamClient slow(live->port(), testing::kRoutePackAdminToken, "0");
  ASSERT_TRUE(slow.read_until(": keep-alive\n\n"));
  for (int i = 0; i < 50; ++i) observe("a");
  EXPECT_TRUE(slow.read_until("event: snapshot_required"));
}

// The gateway's report of a request's final decision: the lane's target, the
// target actually called after a fallback or a move to a private target, and
// data protection's evidence, in the events and in the pack and lane counts.
TEST_F(LiveView, FinalDecisionsCarryTheCalledTargetAndTheEvidence) {
  cloud_models();
  RoutePackDeps deps;
  deps.Recorder = recorder;
  start(deps);
  domain::RoutePack stored;
  stored.ID = stored.Slug = "coding";
  stored.Name = "C";
  stored.Enabled = true;
  stored.FallbackModelID = "cloud/both";
  stored.Routes.push_back({.ID = "a", .Name = "A", .TargetModelID = "cloud/chat"});
  ASSERT_TRUE(st->PutRoutePack(ctx::background(), stored));
  auto pack = std::make_shared<const domain::RoutePack>(stored);

  auto resolution = [&](std::string model, bool fallback) {
    gateway::Resolution res;
    res.Model.ID = std::move(model);
    res.RoutePack = pack;
    res.RouteDecision = std::make_shared<gateway::RouteDecision>();
    res.RouteDecision->SelectedRouteID = "a";
    res.RouteDecision->Fallback = fallback;
    if (fallback) res.RouteDecision->Reason = "route_unavailable";
    return res;
  };
  domain::RouteDecisionDataProtection redacted{.Protected = true, .Checked = true, .Result = "private_data_found",
                                               .RedactionCount = 1, .Categories = {"email"},
                                               .Action = "redact_continue", .FallbackInput = "original"};
  domain::RouteDecisionDataProtection moved = redacted;
  moved.Action = "route_redacted_to_private_target";
  moved.FallbackInput.clear();

  // The lane failed and the fallback answered.
  observeFinalRouteDecision(*recorder, "openai.chat_completions", resolution("cloud/both", true), "cloud/chat",
                            &redacted);
  // Data protection moved the request to the private-data target.
  observeFinalRouteDecision(*recorder, "openai.chat_completions", resolution("cloud/private", false), "cloud/chat",
                            &moved);
  // No data protection: the lane's target is the one called.
  observeFinalRouteDecision(*recorder, "openai.chat_completions", resolution("cloud/chat", false), "", nullptr);
  // Not a Smart Route request: nothing.
  observeFinalRouteDecision(*recorder, "openai.chat_completions", gateway::Resolution{}, "", nullptr);
  // The chosen target does not serve the endpoint.
  gateway::EndpointNotSupportedError refused{.ModelID = "cloud/chat",
                                             .Endpoint = "openai.images",
                                             .RoutePackSlug = "coding",
                                             .RouteDecision = resolution("cloud/chat", false).RouteDecision};
  observeFailedRouteDecision(*recorder, "openai.images", refused);

  auto status = call("GET", "/v1/smart-route/live");
  ASSERT_EQ(status.status, 200) << status.body;
  auto body = status.json().as_object();
  const auto& recent = body.at("recentDecisions").as_array();
  ASSERT_EQ(recent.size(), 4u);
  const auto& failed = recent[0].as_object();
  EXPECT_EQ(failed.at("endpoint"), "openai.images");
  EXPECT_EQ(failed.at("targetModelId"), "cloud/chat");
  EXPECT_FALSE(failed.contains("dataProtection"));
  const auto& plain = recent[1].as_object();
  EXPECT_EQ(plain.at("targetModelId"), "cloud/chat");
  EXPECT_FALSE(plain.contains("finalTargetModelId"));
  EXPECT_FALSE(plain.contains("dataProtection"));
  const auto& privately = recent[2].as_object();
  EXPECT_EQ(privately.at("targetModelId"), "cloud/chat");
  EXPECT_EQ(privately.at("finalTargetModelId"), "cloud/private");
  EXPECT_EQ(privately.at("dataProtection").at("action"), "route_redacted_to_private_target");
  const auto& fellBack = recent[3].as_object();
  EXPECT_EQ(fellBack.at("fallback"), true);
  EXPECT_EQ(fellBack.at("fallbackReason"), "route_unavailable");
  EXPECT_EQ(fellBack.at("targetModelId"), "cloud/chat");
  EXPECT_EQ(fellBack.at("finalTargetModelId"), "cloud/both");
  EXPECT_EQ(fellBack.at("dataProtection"),
            boost::json::parse(R"({"protected":true,"checked":true,"result":"private_data_found",)"
                               R"("redactionCount":1,"categories":["email"],"action":"redact_continue",)"
                               R"("fallbackInput":"original"})"));

  const auto& packStatus = body.at("packs").as_array()[0].as_object();
  EXPECT_EQ(packStatus.at("fallbacks"), 1);
  EXPECT_EQ(packStatus.at("dataProtection"),
            boost::json::parse(R"({"checked":2,"privateData":2,"cleaned":1,"blocked":0,"privateTarget":1,)"
                               R"("fallbackOriginal":1,"processorFailuresContinued":0})"));
  // The fallback's evidence counts for the lane it replaced, not its decisions.
  const auto& lane = packStatus.at("lanes").as_array()[0].as_object();
  EXPECT_EQ(lane.at("decisions"), 3);
  EXPECT_EQ(lane.at("dataProtection").at("checked"), 2);
  EXPECT_EQ(lane.at("dataProtection").at("fallbackOriginal"), 1);
}

}  // namespace
}  // namespace halyx::routepackapi
