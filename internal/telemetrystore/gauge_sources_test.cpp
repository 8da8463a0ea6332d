#include "internal/telemetrystore/gauge_sources.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/gauge_readings.h"

namespace halyx::telemetrystore::gauge_sources_test {

using gaugetest::at;
using gaugetest::gauge_snapshot;
using gaugetest::gauge_source;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

TEST_F(GaugeStore, SourceDefaultsAndUpdatesKeepTheFirstCreationTime) {
  auto src = gauge_source("openai-main");
  src.AdapterID = "  ";
  src.CredentialRef = "  credential://gauge/openai-main \n";
  src.ProblemCode = " RATE_LIMITED ";
  src.LastAttemptAt = at("2026-03-01T11:00:00Z");
  ASSERT_TRUE(PutGaugeSource(store(), bg(), src));

  auto got = FindGaugeSource(store(), bg(), "openai-main");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->AdapterID, "openai-main");
  EXPECT_EQ((*got)->CredentialRef, "credential://gauge/openai-main");
  EXPECT_EQ((*got)->ProblemCode, "RATE_LIMITED");
  EXPECT_EQ((*got)->CreatedAt, clock_->now());
  EXPECT_EQ((*got)->UpdatedAt, clock_->now());
  EXPECT_EQ((*got)->LastAttemptAt, at("2026-03-01T11:00:00Z"));
  EXPECT_FALSE((*got)->LastSuccessAt);
  EXPECT_FALSE((*got)->Config) << "no configuration is stored as null and read back absent";
  EXPECT_EQ(raw().one("SELECT config_json, last_success_at FROM gauge_sources"), "null|NULL");

  src.CreatedAt = at("2020-01-01T00:00:00Z");
  src.UpdatedAt = at("2026-03-02T08:00:00Z");
  src.Label = "Work";
  src.Config = std::map<std::string, std::string>{{"org", "acme"}};
  ASSERT_TRUE(PutGaugeSource(store(), bg(), src));
  got = FindGaugeSource(store(), bg(), "openai-main");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->CreatedAt, clock_->now()) << "creation time stays as first stored";
  EXPECT_EQ((*got)->UpdatedAt, at("2026-03-02T08:00:00Z"));
  EXPECT_EQ((*got)->Label, "Work");
  EXPECT_EQ((*got)->Config, (std::map<std::string, std::string>{{"org", "acme"}}));

  raw().exec("UPDATE gauge_sources SET config_json = '{}', last_attempt_at = '  '");
  got = FindGaugeSource(store(), bg(), "openai-main");
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE((*got)->Config);
  EXPECT_TRUE((*got)->Config->empty());
  EXPECT_FALSE((*got)->LastAttemptAt) << "blank optional time reads as absent";
}

TEST_F(GaugeStore, UnreadableSourceRowsFailWithTheirStep) {
  struct Case {
    std::string update;
    std::string prefix;
  } cases[] = {
      {"created_at = 'yesterday'", "parse gauge created time: "},
      {"updated_at = '2026-13-01T00:00:00Z'", "parse gauge updated time: "},
      {"last_attempt_at = 'soon'", "parse gauge last attempt: "},
      {"last_success_at = 'x'", "parse gauge last success: "},
      {"config_json = '[1]'", "decode json: "},
  };
  for (const auto& tc : cases) {
    put_source("a");
    raw().exec("UPDATE gauge_sources SET " + tc.update);
    auto list = ListGaugeSources(store(), bg());
    ASSERT_FALSE(list) << tc.update;
    EXPECT_TRUE(list.error().message().starts_with(tc.prefix)) << list.error().message();
    auto one = FindGaugeSource(store(), bg(), "a");
    ASSERT_FALSE(one) << tc.update;
    raw().exec("DELETE FROM gauge_sources");
  }
}

TEST_F(GaugeStore, AccountActivationSwitchesOnlyItsProvider) {
  put_source("p1", "P");
  put_source("p2", "P");
  put_source("q1", "Q");
  auto next = gauge_source("p3", "P");
  next.Active = false;
  ASSERT_TRUE(PutGaugeAccount(store(), bg(), next, true));
  EXPECT_EQ(raw().rows("SELECT id, active FROM gauge_sources ORDER BY id"),
            (std::vector<std::string>{"p1|0", "p2|0", "p3|1", "q1|1"}));

  // Without activation the record keeps its own flag and nothing else changes.
  auto quiet = gauge_source("p4", "P");
  quiet.Active = false;
  ASSERT_TRUE(PutGaugeAccount(store(), bg(), quiet, false));
  EXPECT_EQ(raw().rows("SELECT id, active FROM gauge_sources WHERE provider_id = 'P' ORDER BY id"),
            (std::vector<std::string>{"p1|0", "p2|0", "p3|1", "p4|0"}));
}

TEST_F(GaugeStore, FailedAccountWriteLeavesOtherFlags) {
  put_source("p1", "P");
  // The upsert is refused after the provider's flags were cleared.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON gauge_sources WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = PutGaugeAccount(store(), bg(), gauge_source("bad", "P"), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(raw().one("SELECT active FROM gauge_sources WHERE id = 'p1'"), "1");
}

TEST_F(GaugeStore, MissingRowsAreNotErrors) {
  auto src = FindGaugeSource(store(), bg(), "none");
  ASSERT_TRUE(src);
  EXPECT_FALSE(*src);
  auto snap = FindLatestGaugeSnapshot(store(), bg(), "none");
  ASSERT_TRUE(snap);
  EXPECT_FALSE(*snap);
  auto del = DeleteGaugeSource(store(), bg(), "none");
  ASSERT_TRUE(del);
  EXPECT_FALSE(*del);
}

TEST_F(GaugeStore, LatestSnapshotsQueryEachIdOnceInBatches) {
  put_source("a");
  put_source("b");
  put_source("c");
  for (std::string id : {"a", "b"}) {
    auto snap = gauge_snapshot("r-" + id, id, "2026-03-01T10:00:00Z");
    snap.Plan = "plan-" + id;
    ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), snap));
  }
  std::vector<std::string> ids = {" a", "a", "", "b", "c", "b "};
  auto before = statements();
  auto got = ListLatestGaugeSnapshots(store(), bg(), ids);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(statements() - before, 1u);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("a").Plan, "plan-a");
  EXPECT_EQ(got->at("b").ID, "r-b");

  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("src-" + std::to_string(i));
  std::vector<size_t> bound;
  store().db().set_statement_hook([&](std::string_view, size_t nargs) -> errs::Error {
    bound.push_back(nargs);
    return {};
  });
  got = ListLatestGaugeSnapshots(store(), bg(), many);
  store().db().set_statement_hook(nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(bound, (std::vector<size_t>{500, 500, 200}));

  before = statements();
  got = ListLatestGaugeSnapshots(store(), bg(), std::vector<std::string>{" ", ""});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(statements(), before) << "nothing to look up runs no query";
}

TEST_F(GaugeStore, UndecodablePayloadFailsTheLookups) {
  put_source("a");
  ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), gauge_snapshot("r", "a", "2026-03-01T10:00:00Z")));
  raw().exec("UPDATE gauge_latest_snapshots SET payload_json = '{\"windows\":7}'");
  auto one = FindLatestGaugeSnapshot(store(), bg(), "a");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message().starts_with("decode json: ")) << one.error().message();
  std::vector<std::string> ids = {"a"};
  EXPECT_FALSE(ListLatestGaugeSnapshots(store(), bg(), ids));
}

}  // namespace halyx::telemetrystore::gauge_sources_test
