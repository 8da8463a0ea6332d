#include "internal/telemetrystore/gauge_alerts.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/gauge_fixture_test.h"

namespace halyx::telemetrystore::gauge_alerts_test {

using gaugetest::at;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

domain::GaugeAlertRule rule(const std::string& id, std::string_view created) {
  domain::GaugeAlertRule r;
  r.ID = id;
  r.Scope = "account";
  r.ScopeID = "a";
  r.Trigger = "quota_remaining";
  r.Threshold = 20;
  r.WindowSeconds = 3600;
  r.CooldownSeconds = 600;
  r.Enabled = true;
  r.CreatedAt = r.UpdatedAt = at(created);
  return r;
}

domain::GaugeAlertEvent event(const std::string& id, std::string_view created, const std::string& rule = "r1") {
  domain::GaugeAlertEvent e;
  e.ID = id;
  e.RuleID = rule;
  e.AccountID = "a";
  e.ProviderID = "openai";
  e.Trigger = "quota_remaining";
  e.Scope = "account";
  e.ScopeID = "a";
  e.SubjectID = "w1";
  e.State = "active";
  e.DedupeKey = "a/w1";
  e.MessageKey = "gauge.alert.quota";
  e.Value = 12.5;
  e.ObservedAt = at(created);
  e.CreatedAt = at(created);
  e.Delivery = "pending";
  return e;
}

class GaugeAlerts : public GaugeStore {
 protected:
  void SetUp() override {
    GaugeStore::SetUp();
    put_source("a");
    ASSERT_TRUE(PutGaugeAlertRule(store(), bg(), rule("r1", "2026-03-01T00:00:00Z")));
  }
  std::vector<std::string> ids(const domain::GaugeAlertEventFilter& f) {
    auto got = ListGaugeAlertEvents(store(), bg(), f);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& e : *got) out.push_back(e.ID);
    return out;
  }
};

TEST_F(GaugeAlerts, RuleUpsertKeepsCreationTime) {
  auto second = rule("r1", "2026-03-05T00:00:00Z");
  second.Scope = "provider";
  second.Threshold.reset();
  second.CooldownSeconds = 60;
  second.Enabled = false;
  ASSERT_TRUE(PutGaugeAlertRule(store(), bg(), second));
  auto got = FindGaugeAlertRule(store(), bg(), "r1");
  ASSERT_TRUE(got && *got);
  auto want = second;
  want.CreatedAt = at("2026-03-01T00:00:00Z");
  EXPECT_EQ(**got, want);
  EXPECT_EQ(raw().one("SELECT threshold FROM gauge_alert_rules"), "NULL");

  ASSERT_TRUE(PutGaugeAlertRule(store(), bg(), rule("r0", "2026-03-01T00:00:00Z")));
  auto list = ListGaugeAlertRules(store(), bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "r0");

  raw().exec("UPDATE gauge_alert_rules SET updated_at = 'later' WHERE id = 'r0'");
  list = ListGaugeAlertRules(store(), bg());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("parse Gauge alert rule update: ")) << list.error().message();
}

TEST_F(GaugeAlerts, EventsAreInsertedOnceAndNeedTheirRuleAndAccount) {
  ASSERT_TRUE(PutGaugeAlertEvent(store(), bg(), event("e1", "2026-03-01T10:00:00Z")));
  auto again = event("e1", "2026-03-02T10:00:00Z");
  again.State = "resolved";
  EXPECT_FALSE(PutGaugeAlertEvent(store(), bg(), again));
  EXPECT_EQ(raw().one("SELECT event_state, created_at FROM gauge_alert_events"), "active|2026-03-01T10:00:00Z");

  auto noRule = event("e2", "2026-03-01T10:00:00Z", "missing");
  EXPECT_FALSE(PutGaugeAlertEvent(store(), bg(), noRule));
  auto noAccount = event("e3", "2026-03-01T10:00:00Z");
  noAccount.AccountID = "nobody";
  EXPECT_FALSE(PutGaugeAlertEvent(store(), bg(), noAccount));

  auto got = ListGaugeAlertEvents(store(), bg(), {.EventID = "e1"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), event("e1", "2026-03-01T10:00:00Z"));

  auto deleted = DeleteGaugeAlertRule(store(), bg(), "r1");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_alert_events"), "0");
  deleted = DeleteGaugeAlertRule(store(), bg(), "r1");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

TEST_F(GaugeAlerts, EventListBoundsOrderAndPages) {
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(PutGaugeAlertEvent(store(), bg(), event(fmt::format("e{}", i), fmt::format("2026-03-01T1{}:00:00Z", i))));
  // Equal creation times come out by id.
  ASSERT_TRUE(PutGaugeAlertEvent(store(), bg(), event("e7b", "2026-03-01T17:00:00Z")));
  ASSERT_TRUE(PutGaugeAlertEvent(store(), bg(), event("e7a", "2026-03-01T17:00:00Z")));

  EXPECT_EQ(ids({.Limit = 3}), (std::vector<std::string>{"e7", "e7a", "e7b"}));
  EXPECT_EQ(ids({.After = at("2026-03-01T15:00:00Z"), .Before = at("2026-03-01T16:00:00Z")}),
            (std::vector<std::string>{"e6", "e5"}))
      << "both bounds inclusive";
  EXPECT_EQ(ids({.Offset = 5}), (std::vector<std::string>{"e4", "e3", "e2", "e1", "e0"}));
  EXPECT_EQ(ids({.Limit = 2, .Offset = 1}), (std::vector<std::string>{"e7a", "e7b"}));
  EXPECT_EQ(ids({.State = "resolved"}), std::vector<std::string>{});
  EXPECT_EQ(ids({.RuleID = "r1", .AccountID = "a", .DedupeKey = "a/w1", .Limit = 1}),
            (std::vector<std::string>{"e7"}));

  auto pruned = PruneGaugeAlertEvents(store(), bg(), at("2026-03-01T12:00:00Z"));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2) << "created strictly before the cut-off";
  EXPECT_EQ(raw().one("SELECT MIN(created_at) FROM gauge_alert_events"), "2026-03-01T12:00:00Z");

  raw().exec("UPDATE gauge_alert_events SET delivered_at = 'x' WHERE id = 'e3'");
  auto broken = ListGaugeAlertEvents(store(), bg(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse Gauge alert delivery: ")) << broken.error().message();
}

TEST_F(GaugeAlerts, DeliveryUpdateSetsAndClearsTheTime) {
  ASSERT_TRUE(PutGaugeAlertEvent(store(), bg(), event("e1", "2026-03-01T10:00:00Z")));
  auto updated = UpdateGaugeAlertDelivery(store(), bg(), "e1", "delivered", at("2026-03-01T10:00:05Z"));
  ASSERT_TRUE(updated);
  EXPECT_TRUE(*updated);
  EXPECT_EQ(raw().one("SELECT delivery_state, delivered_at FROM gauge_alert_events"),
            "delivered|2026-03-01T10:00:05Z");
  updated = UpdateGaugeAlertDelivery(store(), bg(), "e1", "failed", std::nullopt);
  ASSERT_TRUE(updated);
  EXPECT_EQ(raw().one("SELECT delivery_state, delivered_at FROM gauge_alert_events"), "failed|NULL");
  updated = UpdateGaugeAlertDelivery(store(), bg(), "nope", "failed", std::nullopt);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(*updated);
}

}  // namespace halyx::telemetrystore::gauge_alerts_test
