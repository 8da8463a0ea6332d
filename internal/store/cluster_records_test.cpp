#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/base64/base64.h"
#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::cluster_records_tests {
namespace {

using testutil::TestStore;

const ctx::Context bg = ctx::background();

domain::ClusterProfile profile(std::string id, std::string name) {
  domain::ClusterProfile p;
  p.ID = id;
  p.Name = name;
  p.Model = "mlx-community/Qwen3-30B";
  p.MemberIDs = {"m1", "m2"};
  p.CoordinatorID = "m1";
  p.Mode = "tensor";
  p.Context = 32768;
  p.WeightsMode = "shared";
  return p;
}

ClusterBenchmarkRecord run(std::string id, std::string started, std::string state = "completed",
                           std::string restore = "done") {
  ClusterBenchmarkRecord r;
  r.Run.Object = std::string(domain::ClusterBenchmarkObject);
  r.Run.ID = id;
  r.Run.State = state;
  r.Run.RestoreState = restore;
  r.Run.StartedAt = started;
  r.Run.Input.Kind = "quick";
  r.Restore.Model = "mlx-community/Qwen3-30B";
  r.Restore.MemberIDs = {"m1"};
  return r;
}

std::string cursor(std::string_view json) { return base64::encode(json, base64::Form::RawURL); }

TEST(ClusterProfiles, SavesAndDeletesAgainstTheStoredVersion) {
  TestStore ts;
  auto saved = ts.store.SaveClusterProfile(bg, profile("p1", "Fast"), 0);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Version, 1);
  EXPECT_EQ(ts.raw().one("select version, json_extract(profile_json, '$.version') from cluster_profiles"), "1|1");
  EXPECT_EQ(ts.store.SaveClusterProfile(bg, profile("p1", "Again"), 0).error(), ErrClusterProfileConflict);

  auto renamed = profile("p1", "Faster");
  ASSERT_EQ(ts.store.SaveClusterProfile(bg, renamed, 1)->Version, 2);
  auto stale = ts.store.SaveClusterProfile(bg, profile("p1", "Stale"), 1);
  EXPECT_EQ(stale.error().message(), "cluster profile changed");
  EXPECT_EQ(ts.store.SaveClusterProfile(bg, profile("missing", "M"), 3).error(), ErrClusterProfileConflict);
  auto found = ts.store.FindClusterProfile(bg, "p1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Name, "Faster");
  EXPECT_EQ((*found)->Version, 2);

  EXPECT_EQ(ts.store.DeleteClusterProfile(bg, "p1", 1).error(), ErrClusterProfileConflict);
  ASSERT_TRUE(ts.store.DeleteClusterProfile(bg, "p1", 2));
  EXPECT_TRUE(ts.store.DeleteClusterProfile(bg, "p1", 2));
  EXPECT_FALSE(*ts.store.FindClusterProfile(bg, "p1"));
}

TEST(ClusterProfiles, TwoSaversOfOneVersionCannotBothWin) {
  TestStore ts;
  ASSERT_TRUE(ts.store.SaveClusterProfile(bg, profile("p1", "Fast"), 0));
  std::latch start(2);
  errs::Result<domain::ClusterProfile> results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = ts.store.SaveClusterProfile(bg, profile("p1", fmt::format("Saver {}", i)), 1);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const auto& winner = results[0] ? *results[0] : *results[1];
  const auto& loser = results[0] ? results[1] : results[0];
  EXPECT_EQ(loser.error(), ErrClusterProfileConflict);
  EXPECT_EQ((**ts.store.FindClusterProfile(bg, "p1")).Name, winner.Name);
}

TEST(ClusterProfiles, ListByNameThenIdAndFailOnABadDocument) {
  TestStore ts;
  for (auto [id, name] : {std::pair{"b", "Same"}, {"a", "Same"}, {"c", "Alpha"}}) {
    ASSERT_TRUE(ts.store.SaveClusterProfile(bg, profile(id, name), 0));
  }
  std::string ids;
  auto profiles = ts.store.ListClusterProfiles(bg);
  ASSERT_TRUE(profiles);
  for (const auto& p : *profiles) ids += p.ID;
  EXPECT_EQ(ids, "cab");
  ts.raw().exec("update cluster_profiles set profile_json = '{\"id\":' where id = 'a'");
  EXPECT_FALSE(ts.store.ListClusterProfiles(bg));
  EXPECT_FALSE(ts.store.FindClusterProfile(bg, "a"));
}

TEST(ClusterBenchmarks, PagesNewestFirstByCursor) {
  TestStore ts;
  auto empty = ts.store.ListClusterBenchmarks(bg, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(jsonx::encode(*empty), R"({"object":"list","data":[]})");

  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(
        ts.store.PutClusterBenchmark(bg, run(fmt::format("run-{:02}", i), fmt::format("2026-03-01T10:{:02}:00Z", i))));
  }
  auto first = ts.store.ListClusterBenchmarks(bg, {.Limit = 20});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->Data.size(), 20u);
  EXPECT_EQ(first->Data.front().ID, "run-20");
  EXPECT_EQ(first->Data.back().ID, "run-01");
  ASSERT_FALSE(first->NextCursor.empty());
  EXPECT_EQ(*base64::decode(first->NextCursor, base64::Form::RawURL), R"({"at":"2026-03-01T10:01:00Z","id":"run-01"})");
  auto second = ts.store.ListClusterBenchmarks(bg, {.Limit = 20, .Cursor = first->NextCursor});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Data.size(), 1u);
  EXPECT_EQ(second->Data.front().ID, "run-00");
  EXPECT_EQ(second->NextCursor, "");
  EXPECT_EQ(ts.store.ListClusterBenchmarks(bg, {})->Data.size(), 20u);
}

TEST(ClusterBenchmarks, EqualStartTimesPageByIdWithoutLoss) {
  TestStore ts;
  for (auto id : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(ts.store.PutClusterBenchmark(bg, run(id, "2026-03-01T10:00:00Z")));
  std::string seen;
  std::string next;
  do {
    auto page = ts.store.ListClusterBenchmarks(bg, {.Limit = 2, .Cursor = next});
    ASSERT_TRUE(page);
    for (const auto& r : page->Data) seen += r.ID;
    next = page->NextCursor;
  } while (!next.empty());
  EXPECT_EQ(seen, "edcba");
}

TEST(ClusterBenchmarks, BadLimitsAndCursorsAreRefusedBeforeAnyQuery) {
  TestStore ts;
  std::string long_cursor(1025, 'A');
  for (const auto& q : std::vector<ClusterBenchmarkQuery>{
           {.Limit = 101},
           {.Limit = -1},
           {.Cursor = long_cursor},
           {.Cursor = "not base64!"},
           {.Cursor = cursor(R"(["2026-03-01T10:00:00Z","a"])")},
           {.Cursor = cursor(R"({"at":"2026-03-01T10:00:00Z","id":""})")},
           {.Cursor = cursor(R"({"at":"yesterday","id":"a"})")},
       }) {
    auto page = ts.store.ListClusterBenchmarks(bg, q);
    ASSERT_FALSE(page) << q.Cursor;
    EXPECT_EQ(page.error(), ErrClusterBenchmarkCursor);
    EXPECT_EQ(page.error().message(), "invalid benchmark cursor");
  }
  EXPECT_TRUE(ts.store.ListClusterBenchmarks(
      bg, {.Limit = 100, .Cursor = cursor(R"({"at":"2026-03-01T10:00:00.5+01:00","id":"a"})")}));
}

TEST(ClusterBenchmarks, ActiveRunsAreListedAndKept) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutClusterBenchmark(bg, run("done", "2026-03-01T10:00:00Z")));
  ASSERT_TRUE(ts.store.PutClusterBenchmark(bg, run("restore-failed", "2026-03-01T10:01:00Z", "completed", "failed")));
  ASSERT_TRUE(ts.store.PutClusterBenchmark(bg, run("running", "2026-03-01T10:02:00Z", "running", "pending")));
  std::string ids;
  auto active = ts.store.ListClusterBenchmarks(bg, {.ActiveOnly = true});
  ASSERT_TRUE(active);
  for (const auto& r : active->Data) ids += r.ID + " ";
  EXPECT_EQ(ids, "running restore-failed ");

  EXPECT_EQ(ts.store.DeleteClusterBenchmark(bg, "restore-failed").error(), ErrClusterBenchmarkActive);
  EXPECT_EQ(ts.store.DeleteClusterBenchmark(bg, "running").error().message(),
            "benchmark is still active or needs restoration");
  ASSERT_TRUE(ts.store.DeleteClusterBenchmark(bg, "done"));
  ASSERT_TRUE(ts.store.DeleteClusterBenchmark(bg, "unknown"));

  // A rewrite of the run keeps its row and its restore setup.
  auto finished = run("running", "2026-03-01T10:02:00Z", "completed", "done");
  ASSERT_TRUE(ts.store.PutClusterBenchmark(bg, finished));
  auto found = ts.store.FindClusterBenchmark(bg, "running");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, finished);
  ASSERT_TRUE(ts.store.DeleteClusterBenchmark(bg, "running"));
  EXPECT_FALSE(*ts.store.FindClusterBenchmark(bg, "running"));

  ts.raw().exec("update cluster_benchmarks set record_json = '[]'");
  EXPECT_FALSE(ts.store.ListClusterBenchmarks(bg, {}));
  EXPECT_FALSE(ts.store.FindClusterBenchmark(bg, "restore-failed"));
}

}  // namespace
}  // namespace halyx::store::cluster_records_tests
