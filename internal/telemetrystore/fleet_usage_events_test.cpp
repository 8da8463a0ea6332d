#include "internal/telemetrystore/fleet_usage_events.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/telemetrystore/central_analytics.h"
#include "internal/telemetrystore/fleet_rollups.h"
#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore::fleet_usage_events_test {

using gaugetest::at;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

domain::UsageEvent fleet_event(std::string id, std::string_view created = "2026-03-01T10:00:00Z") {
  domain::UsageEvent e;
  e.ID = std::move(id);
  e.Endpoint = "openai.chat_completions";
  e.ProviderKind = "openai";
  e.CreatedAt = at(created);
  e.Success = true;
  e.Status = 200;
  e.TotalTokens = 10;
  return e;
}

class FleetUsageEvents : public GaugeStore {
 protected:
  void SetUp() override {
    gaugetest::set_zone("UTC");
    GaugeStore::SetUp();
  }
  FleetUsageWriteCounts put(std::string_view instance, const std::vector<domain::UsageEvent>& events) {
    auto r = PutFleetUsageEvents(store(), bg(), instance, events);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : FleetUsageWriteCounts{-1, -1};
  }
  void satellite(const std::string& id, const std::string& installation, bool revoked) {
    domain::CentralAnalyticsSatellite sat;
    sat.ID = id;
    sat.Name = id;
    sat.TokenID = "tok-" + id;
    sat.InstallationID = installation;
    sat.EnrolledAt = at("2026-01-01T00:00:00Z");
    if (revoked) sat.RevokedAt = at("2026-02-01T00:00:00Z");
    ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), sat));
  }
};

TEST_F(FleetUsageEvents, ResentBatchesOnlyCountDuplicates) {
  auto a = fleet_event("e1");
  a.ToolCalls = {{"search", 2}, {" search ", 1}, {"fetch", 1}};
  std::vector<domain::UsageEvent> batch = {a, fleet_event("e2"), fleet_event("e3")};
  EXPECT_EQ(put("sat-1", batch), (FleetUsageWriteCounts{3, 0}));
  EXPECT_EQ(raw().rows("SELECT event_id, tool_name, call_count, day FROM fleet_usage_tool_calls ORDER BY 2"),
            (std::vector<std::string>{"e1|fetch|1|2026-03-01", "e1|search|3|2026-03-01"}));
  EXPECT_EQ(raw().one("SELECT tool_call_count, received_at FROM fleet_usage_events WHERE id = 'e1'"),
            "4|2026-03-01T12:00:00.25Z");

  raw().exec("DELETE FROM fleet_usage_tool_calls WHERE tool_name = 'fetch'");
  EXPECT_EQ(put("sat-1", batch), (FleetUsageWriteCounts{0, 3}));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM fleet_usage_tool_calls"), "1") << "duplicates write no tool calls";

  std::vector<domain::UsageEvent> twice = {fleet_event("e9"), fleet_event("e9")};
  EXPECT_EQ(put("sat-1", twice), (FleetUsageWriteCounts{1, 1}));
  EXPECT_EQ(put("sat-2", twice), (FleetUsageWriteCounts{1, 1})) << "ids are unique per instance";
  EXPECT_EQ(put("self", std::vector<domain::UsageEvent>{}), (FleetUsageWriteCounts{0, 0}));
  EXPECT_EQ(put("self", std::vector<domain::UsageEvent>{fleet_event("e1")}), (FleetUsageWriteCounts{1, 0}));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM fleet_usage_events WHERE instance_id = 'self'"), "1");
}

TEST_F(FleetUsageEvents, RefusedBatchesWriteNothing) {
  std::vector<domain::UsageEvent> batch = {fleet_event("e1"), fleet_event("e2"), fleet_event("e3")};
  batch[2].InputTokens = -1;
  auto r = PutFleetUsageEvents(store(), bg(), "sat-1", batch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrUsageEventInvalid));
  EXPECT_EQ(r.error().message(), "invalid usage event: counters must not be negative");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM fleet_usage_events"), "0");

  // A blank instance is refused before the slot is waited for.
  ASSERT_TRUE(store().acquireTelemetryWrite(bg()));
  r = PutFleetUsageEvents(store(), bg(), " \t", std::vector<domain::UsageEvent>{fleet_event("e1")});
  store().releaseTelemetryWrite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrUsageEventInvalid));
  EXPECT_EQ(r.error().message(), "invalid usage event: instance id is required");

  // A failing insert rolls back the events written before it.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON fleet_usage_events WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  r = PutFleetUsageEvents(store(), bg(), "sat-1", std::vector<domain::UsageEvent>{fleet_event("ok"), fleet_event("bad")});
  ASSERT_FALSE(r);
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM fleet_usage_events"), "0");
}

TEST_F(FleetUsageEvents, CostIsKeptOnlyWhenFiniteAndNotNegative) {
  auto neg = fleet_event("neg");
  neg.CostUSD = -0.5;
  auto nan = fleet_event("nan");
  nan.CostUSD = std::nan("");
  auto zero = fleet_event("zero");
  zero.CostUSD = 0;
  auto some = fleet_event("some");
  some.CostUSD = 0.125;
  put("sat-1", {neg, nan, zero, some, fleet_event("none")});
  EXPECT_EQ(raw().rows("SELECT id, cost_usd FROM fleet_usage_events ORDER BY id"),
            (std::vector<std::string>{"nan|NULL", "neg|NULL", "none|NULL", "some|0.125", "zero|0.0"}));
}

TEST_F(FleetUsageEvents, ReEnrolmentMovesTheMachineHistoryToTheActiveEnrolment) {
  satellite("A", "m1", true);
  satellite("B", "m1", false);
  satellite("C", "m2", false);
  auto shared = fleet_event("shared");
  shared.ToolCalls = {{"only-a", 1}, {"both", 5}};
  auto onlyA = fleet_event("only-a");
  onlyA.ToolCalls = {{"x", 1}};
  put("A", {shared, onlyA});
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM fleet_usage_events WHERE instance_id = 'B'"), "2")
      << "a revoked enrolment's report is filed under the machine's active one";
  // Put A's history back under A, as an older collector would have filed it.
  raw().exec("UPDATE fleet_usage_events SET instance_id = 'A'");
  raw().exec("UPDATE fleet_usage_tool_calls SET instance_id = 'A'");
  raw().exec(
      "INSERT INTO fleet_usage_events (instance_id, id, endpoint, created_at, day, received_at, total_tokens) "
      "VALUES ('B', 'shared', 'openai.chat_completions', '2026-03-01T10:00:00Z', '2026-03-01', 'x', 99)");
  raw().exec("INSERT INTO fleet_usage_tool_calls VALUES ('B', 'shared', 'both', 7, '2026-03-01')");
  raw().exec(
      "INSERT INTO central_analytics_guard_daily VALUES ('A', 'D', 'R', 5, 1, 'a'), ('B', 'D', 'R', 3, 2, 'b'), "
      "('A', 'E', 'R', 1, 1, 'a'), ('C', 'D', 'R', 8, 8, 'c')");
  raw().exec(
      "INSERT INTO central_analytics_data_protection_daily (instance_id, day, checked, detected, blocked, "
      "redactions, updated_at, protected) VALUES ('A', 'D', 10, 1, 0, 4, 'a', 2), ('B', 'D', 3, 3, 1, 0, 'b', 1)");

  EXPECT_EQ(put("B", {fleet_event("new")}), (FleetUsageWriteCounts{1, 0}));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM fleet_usage_events WHERE instance_id = 'A'"), "0");
  EXPECT_EQ(raw().rows("SELECT id, total_tokens FROM fleet_usage_events WHERE instance_id = 'B' ORDER BY id"),
            (std::vector<std::string>{"new|10", "only-a|10", "shared|99"}))
      << "an event held under both keeps the current enrolment's copy";
  EXPECT_EQ(raw().rows("SELECT instance_id, event_id, tool_name, call_count FROM fleet_usage_tool_calls ORDER BY 2, 3"),
            (std::vector<std::string>{"B|only-a|x|1", "B|shared|both|7", "B|shared|only-a|1"}));
  EXPECT_EQ(raw().rows("SELECT instance_id, day, rule, blocked, would_be, updated_at FROM "
                       "central_analytics_guard_daily ORDER BY 1, 2"),
            (std::vector<std::string>{"B|D|R|5|2|b", "B|E|R|1|1|a", "C|D|R|8|8|c"}));
  EXPECT_EQ(raw().rows("SELECT instance_id, checked, detected, protected, blocked, redactions FROM "
                       "central_analytics_data_protection_daily"),
            (std::vector<std::string>{"B|10|3|2|1|4"}));

  // Nothing is left to move on the next batch.
  EXPECT_EQ(put("B", {fleet_event("new")}), (FleetUsageWriteCounts{0, 1}));
}

TEST_F(FleetUsageEvents, PruneRemovesWholeLocalDays) {
  gaugetest::set_zone("Europe/Berlin");
  put("sat-1", {fleet_event("old", "2025-03-09T22:59:00Z"), fleet_event("keep", "2025-03-09T23:00:00Z")});
  EXPECT_EQ(raw().rows("SELECT id, day FROM fleet_usage_events ORDER BY id"),
            (std::vector<std::string>{"keep|2025-03-10", "old|2025-03-09"}));
  std::vector<domain::FleetGuardDaily> guard = {{"sat-1", "2025-03-09", "R", 1, 0}, {"sat-1", "2025-03-10", "R", 1, 0}};
  ASSERT_TRUE(UpsertFleetGuardDaily(store(), bg(), guard));
  std::vector<domain::FleetDataProtectionDaily> dp = {{"sat-1", "2025-03-08", 1, 1, 1, 1, 1}};
  ASSERT_TRUE(UpsertFleetDataProtectionDaily(store(), bg(), dp));

  // 00:30 on 10 March in Berlin.
  auto deleted = PruneFleetUsage(store(), bg(), at("2025-03-09T23:30:00Z"));
  gaugetest::set_zone("UTC");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(raw().rows("SELECT id FROM fleet_usage_events"), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(raw().rows("SELECT day FROM central_analytics_guard_daily"), (std::vector<std::string>{"2025-03-10"}));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM central_analytics_data_protection_daily"), "0");
}

}  // namespace halyx::telemetrystore::fleet_usage_events_test
