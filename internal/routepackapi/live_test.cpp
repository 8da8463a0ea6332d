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

}  // namespace
}  // namespace halyx::routepackapi
