#include "internal/telemetrystore/central_analytics.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/telemetrystore/usage_export.h"

namespace halyx::telemetrystore::central_analytics_test {

using gaugetest::at;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

domain::CentralAnalyticsSatellite satellite(const std::string& id, const std::string& name,
                                            const std::string& installation = "") {
  domain::CentralAnalyticsSatellite sat;
  sat.ID = id;
  sat.Name = name;
  sat.InstallationID = installation;
  sat.TokenID = "tok-" + id;
  sat.EnrolledAt = at("2026-03-01T09:00:00Z");
  return sat;
}

using CentralAnalytics = GaugeStore;

TEST_F(CentralAnalytics, SatellitesListByNameThenIdAndKeepTheirEnrolment) {
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), satellite("b", "Lab")));
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), satellite("a", "Lab")));
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), satellite("c", "Attic")));
  auto list = ListCentralAnalyticsSatellites(store(), bg());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));

  auto again = satellite("a", "Lab 2", "m1");
  again.EnrolledAt = at("2026-04-01T00:00:00Z");
  again.LastReportAt = at("2026-04-02T00:00:00.5Z");
  again.LastSeenVersion = "1.2.3";
  again.EngineVersions = {{"ollama", "0.9"}};
  again.Backlog = 7;
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), again));
  auto got = FindCentralAnalyticsSatellite(store(), bg(), "a");
  ASSERT_TRUE(got && *got);
  auto want = again;
  want.EnrolledAt = at("2026-03-01T09:00:00Z");
  EXPECT_EQ(**got, want);
  EXPECT_EQ(raw().one("SELECT last_report_at, revoked_at, engine_versions FROM central_analytics_satellites "
                      "WHERE id = 'a'"),
            "2026-04-02T00:00:00.5Z||{\"ollama\":\"0.9\"}");
  EXPECT_EQ(raw().one("SELECT engine_versions FROM central_analytics_satellites WHERE id = 'b'"), "null");

  auto byToken = FindCentralAnalyticsSatelliteByTokenID(store(), bg(), "tok-c");
  ASSERT_TRUE(byToken && *byToken);
  EXPECT_EQ((*byToken)->ID, "c");
  auto none = FindCentralAnalyticsSatellite(store(), bg(), "zzz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto st = PutCentralAnalyticsSatellite(store(), bg(), satellite(" ", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "central analytics satellite id is required");
}

TEST_F(CentralAnalytics, PinningNeverReplacesAnInstallationAndRefusesASecondActiveEnrolment) {
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), satellite("a", "A")));
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), satellite("b", "B")));

  auto pinned = PinCentralAnalyticsSatelliteInstallation(store(), bg(), "a", "m1");
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ((*pinned)->InstallationID, "m1");
  pinned = PinCentralAnalyticsSatelliteInstallation(store(), bg(), "a", "m2");
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ((*pinned)->InstallationID, "m1") << "an installation once pinned stays";

  auto conflict = PinCentralAnalyticsSatelliteInstallation(store(), bg(), "b", "m1");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(errs::is(conflict.error(), ErrCentralAnalyticsInstallationConflict));
  EXPECT_TRUE(conflict.error().message().starts_with(
      "machine is already enrolled as another fleet satellite: UNIQUE constraint failed: "
      "central_analytics_satellites.installation_id"))
      << conflict.error().message();
  auto viaPut = PutCentralAnalyticsSatellite(store(), bg(), satellite("c", "C", "m1"));
  ASSERT_FALSE(viaPut);
  EXPECT_TRUE(errs::is(viaPut.error(), ErrCentralAnalyticsInstallationConflict));

  auto revoked = satellite("a", "A", "m1");
  revoked.RevokedAt = at("2026-03-02T00:00:00Z");
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), revoked));
  pinned = PinCentralAnalyticsSatelliteInstallation(store(), bg(), "b", "m1");
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ((*pinned)->InstallationID, "m1");

  auto missing = PinCentralAnalyticsSatelliteInstallation(store(), bg(), "zzz", "m9");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const auto before = statements();
  auto blank = PinCentralAnalyticsSatelliteInstallation(store(), bg(), "b", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "central analytics satellite and installation ids are required");
  EXPECT_EQ(statements(), before);
}

TEST_F(CentralAnalytics, ReportingRowAndCursors) {
  domain::CentralAnalyticsReporting rep;
  rep.CollectorInstallationID = "coll";
  rep.SatelliteID = "sat-1";
  rep.URLCandidates = {"http://10.0.0.2:3939"};
  rep.TokenRef = "credential://central-analytics/collector";
  rep.CreatedAt = rep.UpdatedAt = at("2026-03-01T00:00:00Z");
  ASSERT_TRUE(PutCentralAnalyticsReporting(store(), bg(), rep));
  auto second = rep;
  second.CreatedAt = at("2026-03-05T00:00:00Z");
  second.UpdatedAt = at("2026-03-05T00:00:00Z");
  second.LastError = "unreachable";
  second.CloudCollectorInstanceID = "cloud-1";
  ASSERT_TRUE(PutCentralAnalyticsReporting(store(), bg(), second));
  auto got = GetCentralAnalyticsReporting(store(), bg());
  ASSERT_TRUE(got && *got);
  auto want = second;
  want.CreatedAt = at("2026-03-01T00:00:00Z");
  EXPECT_EQ(**got, want);

  ASSERT_TRUE(PutCentralAnalyticsCursor(store(), bg(), "default", {at("2026-03-01T12:00:05.9Z"), "m"}));
  ASSERT_TRUE(PutCentralAnalyticsCursor(store(), bg(), "self", {timex::Time(), "x"}));
  auto self = GetCentralAnalyticsCursor(store(), bg(), "self");
  ASSERT_TRUE(self && *self);
  EXPECT_EQ(**self, (domain::CentralAnalyticsCursor{timex::Time(), "x"}));
  EXPECT_EQ(raw().one("SELECT last_sent_created_at, updated_at FROM central_analytics_cursor WHERE id = 'self'"),
            "|2026-03-01T12:00:00.25Z");
  EXPECT_FALSE(PutCentralAnalyticsCursor(store(), bg(), "other", {}));

  ASSERT_TRUE(DeleteCentralAnalyticsReporting(store(), bg()));
  got = GetCentralAnalyticsReporting(store(), bg());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(raw().rows("SELECT id FROM central_analytics_cursor"), (std::vector<std::string>{"self"}));
  EXPECT_TRUE(DeleteCentralAnalyticsReporting(store(), bg())) << "deleting nothing succeeds";
}

TEST(CentralAnalyticsPredicate, Forms) {
  auto [none, noArgs] = centralAnalyticsCursorPredicate({}, {});
  EXPECT_EQ(none, "");
  EXPECT_TRUE(noArgs.empty());

  auto [bound, boundArgs] = centralAnalyticsCursorPredicate({timex::Time(), "ignored"}, at("2026-03-01T12:00:10.4Z"));
  EXPECT_EQ(bound, " WHERE substr(created_at, 1, 19) < ?");
  ASSERT_EQ(boundArgs.size(), 1u);
  EXPECT_EQ(std::get<std::string>(boundArgs[0].get()), "2026-03-01T12:00:10");

  auto [full, fullArgs] = centralAnalyticsCursorPredicate({at("2026-03-01T14:00:05.9+02:00"), "m"}, {});
  EXPECT_EQ(full, " WHERE substr(created_at, 1, 19) >= ? AND (substr(created_at, 1, 19), id) > (?, ?)");
  ASSERT_EQ(fullArgs.size(), 3u);
  EXPECT_EQ(std::get<std::string>(fullArgs[1].get()), "2026-03-01T12:00:05");

  auto empty = parseOptionalTimeText("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  auto t = parseOptionalTimeText("2025-02-03T04:05:06Z");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, at("2025-02-03T04:05:06Z"));
  EXPECT_FALSE(parseOptionalTimeText("soon"));
  EXPECT_EQ(optionalTimeText(timex::Time()), "");
}

class UsageExport : public GaugeStore {
 protected:
  void put(std::string id, std::string_view created, std::vector<domain::UsageToolCall> tools = {}) {
    domain::UsageEvent e;
    e.ID = std::move(id);
    e.Endpoint = "openai.chat_completions";
    e.CreatedAt = at(created);
    e.Success = true;
    e.Status = 200;
    e.ToolCalls = std::move(tools);
    ASSERT_TRUE(PutUsageEvent(store(), bg(), e));
  }
  std::vector<std::string> ids(const domain::CentralAnalyticsCursor& after, timex::Time before, int64_t limit = 500) {
    auto got = ListUsageEventsForExport(store(), bg(), after, before, limit);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& e : *got) out.push_back(e.ID);
    return out;
  }
};

TEST_F(UsageExport, CursorOrderIsSecondThenId) {
  put("z", "2026-03-01T12:00:05.1Z");
  put("a", "2026-03-01T12:00:05.95Z");
  put("n", "2026-03-01T12:00:06Z");
  put("b", "2026-03-01T12:00:04.999Z");
  put("late1", "2026-03-01T12:00:09.999Z");
  put("late2", "2026-03-01T12:00:10Z");

  EXPECT_EQ(ids({}, {}), (std::vector<std::string>{"b", "a", "z", "n", "late1", "late2"}));
  const domain::CentralAnalyticsCursor cursor{at("2026-03-01T12:00:05.9Z"), "m"};
  EXPECT_EQ(ids(cursor, {}), (std::vector<std::string>{"z", "n", "late1", "late2"}))
      << "in the cursor's own second only ids after the cursor's id follow, whatever the fraction";
  EXPECT_EQ(ids(cursor, at("2026-03-01T12:00:10.4Z")), (std::vector<std::string>{"z", "n", "late1"}));
  EXPECT_EQ(ids({}, {}, 1), (std::vector<std::string>{"b"}));

  auto count = CountUsageEventsAfter(store(), bg(), cursor);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
  count = CountUsageEventsAfter(store(), bg(), {at("2026-03-01T12:00:10Z"), "late2"});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

TEST_F(UsageExport, LimitOutsideTheRangeReadsFiveHundred) {
  std::vector<domain::UsageEvent> batch;
  for (int i = 0; i < 501; ++i) {
    domain::UsageEvent e;
    e.ID = fmt::format("e{:04}", i);
    e.Endpoint = "openai.embeddings";
    e.CreatedAt = at("2026-03-01T12:00:00Z");
    batch.push_back(e);
  }
  ASSERT_TRUE(PutUsageEvents(store(), bg(), batch));
  for (int64_t limit : {0, -3, 501}) EXPECT_EQ(ids({}, {}, limit).size(), 500u) << limit;
}

TEST_F(UsageExport, EventsCarryTheirToolCallsAndNothingPrivate) {
  domain::UsageEvent e;
  e.ID = "full";
  e.RequestID = "hlx_req_1";
  e.Endpoint = "anthropic.messages";
  e.RequestedModel = "@route/coding";
  e.ResolvedModelID = "qwen3";
  e.RoutePackSlug = "coding";
  e.RouteRuleID = "rule-1";
  e.RouteGuardID = "guard-1";
  e.RouteTargetID = "target-1";
  e.EndUser = "alice";
  e.ProviderID = "ollama";
  e.ProviderKind = "ollama";
  e.TokenID = "tok";
  e.Stream = e.Success = e.UsageRecorded = true;
  e.Status = 200;
  e.DurationMS = 1200;
  e.InputTokens = 10;
  e.OutputTokens = 5;
  e.TotalTokens = 15;
  e.TaskType = "code";
  e.TaskTagger = "router";
  e.TaskConfidence = 0.75;
  e.CostUSD = 0;
  e.CreatedAt = at("2026-03-01T12:00:00Z");
  e.ToolCalls = {{"search", 2}, {"fetch", 1}, {"run", 3}};
  ASSERT_TRUE(PutUsageEvent(store(), bg(), e));
  put("plain", "2026-03-01T12:00:01Z");

  auto got = ListUsageEventsForExport(store(), bg(), {}, {}, 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  auto want = normalizeUsageEventForWrite(e);
  want.EndUser.clear();
  want.RouteGuardID.clear();
  want.RouteTargetID.clear();
  auto full = (*got)[0];
  std::sort(full.ToolCalls.begin(), full.ToolCalls.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  EXPECT_EQ(full, want);
  EXPECT_TRUE((*got)[1].ToolCalls.empty());
  EXPECT_FALSE((*got)[1].CostUSD) << "no stored cost exports as absent";
  EXPECT_EQ(full.CostUSD, 0.0);

  std::vector<std::string> sqls;
  store().db().set_statement_hook([&](std::string_view sql, size_t) -> errs::Error {
    sqls.emplace_back(sql);
    return {};
  });
  auto empty = ListUsageEventsForExport(store(), bg(), {at("2026-03-02T00:00:00Z"), ""}, {}, 10);
  store().db().set_statement_hook(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(sqls.size(), 1u) << "no tool-call query for an empty batch";

  raw().exec("UPDATE usage_events SET created_at = '2026-03-01T12:00:01 garbage' WHERE id = 'plain'");
  EXPECT_FALSE(ListUsageEventsForExport(store(), bg(), {}, {}, 10));
}

}  // namespace halyx::telemetrystore::central_analytics_test
