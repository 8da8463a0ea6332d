#include "internal/telemetrystore/data_protection_stats.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/telemetry_fixture_test.h"

namespace halyx::telemetrystore::dpstatstest {
namespace {

using telemetrytest::at;
using telemetrytest::RawDB;

domain::DataProtectionStatEvent event(std::string outcome, std::string_view created = "2026-03-01T10:00:00Z") {
  domain::DataProtectionStatEvent e;
  e.Outcome = std::move(outcome);
  e.CreatedAt = at(created);
  return e;
}

TEST(DataProtectionStatEvents, ChecksAndNormalises) {
  struct Case {
    std::function<void(domain::DataProtectionStatEvent&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& e) { e.CreatedAt = timex::Time(); }, "data protection stat event timestamp is required"},
      {[](auto& e) { e.Redactions = -1; }, "data protection stat event redactions cannot be negative"},
      {[](auto& e) { e.Outcome = "forwarded"; }, "data protection stat event outcome is invalid"},
      {[](auto& e) { e.Outcome = "clean"; e.Redactions = 2; }, "only redacted forwarded events can report removals"},
      {[](auto& e) { e.Categories = {"email", "passport"}; }, "data protection stat event category is invalid"},
  };
  for (const auto& c : cases) {
    auto e = event("redacted_forwarded");
    c.change(e);
    auto n = normalizeDataProtectionStatEvent(e);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.message);
  }
  auto e = event("blocked");
  e.Categories = {" Date_Of_Birth ", "email", "EMAIL", "İp"};
  auto n = normalizeDataProtectionStatEvent(e);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Categories, (std::vector<std::string>{"date-of-birth", "email", "ip"}));
}

class DataProtectionStatsTest : public telemetrytest::TelemetryStore {
 protected:
  domain::DataProtectionStats read(std::string from = "2026-03-01", std::string to = "2026-03-31") {
    auto s = DataProtectionStats(store(), ctx::background(), from, to);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : domain::DataProtectionStats{};
  }
};

TEST_F(DataProtectionStatsTest, AddsTheTabledCounts) {
  auto redacted = event("redacted_forwarded", "2026-03-01T10:00:00.5Z");
  redacted.ToolCall = true;
  redacted.Categories = {"email", "phone"};
  redacted.Redactions = 3;
  auto incomplete = event("incomplete", "2026-03-01T11:00:00Z");
  incomplete.ToolCall = true;
  incomplete.Categories = {"email"};
  auto clean = event("clean", "2026-03-01T09:00:00Z");  // older: moves no time back
  clean.Categories = {"name"};
  ASSERT_TRUE(RecordDataProtectionStats(store(), ctx::background(), std::vector{redacted, incomplete, clean}));

  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT requests_checked, requests_detected, requests_protected, requests_blocked, "
                    "original_requests_forwarded, clean_requests, redactions, tool_calls, incomplete_requests, "
                    "last_checked_at, last_protected_at FROM data_protection_daily_stats WHERE day = '2026-03-01'"),
            "2|1|1|0|0|1|3|1|1|2026-03-01T10:00:00.5Z|2026-03-01T10:00:00.5Z");
  EXPECT_EQ(raw.rows("SELECT category || '=' || requests FROM data_protection_category_daily_stats ORDER BY 1"),
            (std::vector<std::string>{"email=1", "phone=1"}));

  auto stats = read();
  EXPECT_EQ(stats.RequestsChecked, 2);
  EXPECT_EQ(stats.Redactions, 3);
  ASSERT_EQ(stats.Daily.size(), 1u);
  EXPECT_EQ(stats.Daily[0].ToolCalls, 1);
  ASSERT_TRUE(stats.LastProtectedAt);
  EXPECT_EQ(timex::format_rfc3339nano(*stats.LastProtectedAt), "2026-03-01T10:00:00.5Z");
}

TEST_F(DataProtectionStatsTest, CountsOnTheUTCDayAndFoldsUnknownCategories) {
  auto late = event("blocked", "2026-03-01T23:30:00-05:00");
  late.Categories = {"health", "web"};
  ASSERT_TRUE(RecordDataProtectionStat(store(), ctx::background(), late));
  RawDB raw(path());
  raw.exec("INSERT INTO data_protection_category_daily_stats (day, category, requests) VALUES "
           "('2026-03-02', 'retired-category', 2), ('2026-03-02', 'other', 1)");
  auto stats = read();
  ASSERT_EQ(stats.Daily.size(), 1u);
  EXPECT_EQ(stats.Daily[0].Day, "2026-03-02");
  std::vector<std::string> got;
  for (const auto& c : stats.Categories) got.push_back(fmt::format("{}={}", c.Category, c.Requests));
  EXPECT_EQ(got, (std::vector<std::string>{"other=3", "health=1", "web=1"}));
  EXPECT_EQ(jsonx::encode(read("2026-04-01", "2026-04-01")),
            R"({"object":"quav.halyx.data_protection_stats","from":"2026-04-01","to":"2026-04-01",)"
            R"("requestsChecked":0,"toolCalls":0,"incompleteRequests":0,"requestsDetected":0,"requestsProtected":0,)"
            R"("requestsBlocked":0,"originalRequestsForwarded":0,"cleanRequests":0,"redactions":0,)"
            R"("categories":[],"daily":[]})");
}

TEST_F(DataProtectionStatsTest, RefusesBadBatchesAndRanges) {
  auto bad = event("clean");
  bad.Redactions = 2;
  auto before = statements();
  auto st = RecordDataProtectionStats(store(), ctx::background(), std::vector{event("clean"), bad});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "only redacted forwarded events can report removals");
  EXPECT_TRUE(RecordDataProtectionStats(store(), ctx::background(), std::vector<domain::DataProtectionStatEvent>{}));
  EXPECT_EQ(statements(), before);

  for (auto [from, to, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"2026-3-01", "2026-03-02", "data protection stats from day must be YYYY-MM-DD"},
           {"2026-03-01", "2026-02-30", "data protection stats to day must be YYYY-MM-DD"},
           {"2026-03-02", "2026-03-01", "data protection stats from day must not be after to day"}}) {
    auto r = DataProtectionStats(store(), ctx::background(), from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
}

}  // namespace
}  // namespace halyx::telemetrystore::dpstatstest
