// Route import plans, the benchmark submitter and capability checks.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::small_records_tests {
namespace {

using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

domain::RoutePack pack(std::string slug) {
  domain::RoutePack p;
  p.ID = "rp-" + slug;
  p.Slug = slug;
  p.Name = slug;
  p.Enabled = true;
  return p;
}

TEST(RouteImportPlans, KeptBesideTheirRoutePack) {
  TestStore ts;
  // Not JSON at all: kept and handed back byte for byte.
  const std::string plan = "{\"steps\": [1.50,]";
  auto orphan = ts.store.PutRouteImportPlan(bg, "legal", plan);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(sqlite::is_constraint(orphan.error()));
  EXPECT_FALSE(*ts.store.FindRouteImportPlan(bg, "legal"));

  ASSERT_TRUE(ts.store.PutRoutePack(bg, pack("legal")));
  ASSERT_TRUE(ts.store.PutRouteImportPlan(bg, "legal", "{}"));
  ASSERT_TRUE(ts.store.PutRouteImportPlan(bg, "legal", plan));
  EXPECT_EQ(**ts.store.FindRouteImportPlan(bg, "legal"), plan);
  EXPECT_EQ(ts.raw().one("select count(*) from route_import_plans"), "1");
  ASSERT_TRUE(ts.store.DeleteRoutePackBySlug(bg, "legal"));
  EXPECT_FALSE(*ts.store.FindRouteImportPlan(bg, "legal"));
  ASSERT_TRUE(ts.store.DeleteRouteImportPlan(bg, "legal"));

  // Inside one audited transaction the pack comes first, then its plan.
  domain::AuditEvent event{
      "e1", "route_pack.created", "route_pack", "rp-x", "local_token", "tok", "", at("2026-03-01T00:00:00Z"), {}};
  ASSERT_TRUE(ts.store.WithAuditEvent(bg, event, [&](const ctx::Context& c, Writer& w) -> errs::Status {
    if (auto st = w.PutRoutePack(c, pack("x")); !st) return st;
    return dynamic_cast<RouteImportPlanWriter&>(w).PutRouteImportPlan(c, "x", "{\"todo\":[]}");
  }));
  EXPECT_EQ(**ts.store.FindRouteImportPlan(bg, "x"), "{\"todo\":[]}");
}

TEST(BenchmarkSubmitter, OneIdentifierForTheLifeOfTheDatabase) {
  TestStore ts;
  std::string ids[2];
  std::latch start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    ids[0] = *ts.store.BenchmarkSubmitterID(bg);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    ids[1] = *ts.store.BenchmarkSubmitterID(bg);
  });
  a.join();
  b.join();
  EXPECT_EQ(ids[0], ids[1]);
  ASSERT_EQ(ids[0].size(), 34u) << ids[0];
  EXPECT_TRUE(ids[0].starts_with("s_"));
  EXPECT_EQ(ids[0].find_first_not_of("0123456789abcdef", 2), std::string::npos) << ids[0];
  ASSERT_TRUE(ts.store.Close());
  auto reopened = SQLiteStore::OpenSQLite(bg, ts.path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->BenchmarkSubmitterID(bg), ids[0]);
  ASSERT_TRUE(reopened->Close());
  TestStore other;
  EXPECT_NE(*other.store.BenchmarkSubmitterID(bg), ids[0]);
}

TEST(CapabilityChecks, TheLatestCheckOfAModelStays) {
  TestStore ts;
  EXPECT_FALSE(*ts.store.ModelCapabilityCheck(bg, "ollama/llama3"));
  ASSERT_TRUE(
      ts.store.PutModelCapabilityCheck(bg, {"ollama/llama3", "r1", at("2026-03-01T10:00:00Z"), "{\"tools\":true}"}));
  // A time given in another zone is kept as the same instant.
  ASSERT_TRUE(
      ts.store.PutModelCapabilityCheck(bg, {"ollama/llama3", "r2", at("2026-03-01T12:00:00.5+02:00"), "not json"}));
  auto got = ts.store.ModelCapabilityCheck(bg, "ollama/llama3");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (domain::ModelCapabilityCheck{"ollama/llama3", "r2", at("2026-03-01T10:00:00.5Z"), "not json"}));
  EXPECT_EQ(ts.raw().one("select checked_at from model_capability_checks"), "2026-03-01T10:00:00.5Z");

  ts.raw().exec("update model_capability_checks set checked_at = 'whenever'");
  got = ts.store.ModelCapabilityCheck(bg, "ollama/llama3");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->CheckedAt.is_zero());
}

}  // namespace
}  // namespace halyx::store::small_records_tests
