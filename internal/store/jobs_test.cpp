#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::jobs_tests {
namespace {

using testutil::at;
using testutil::TestStore;
namespace json = boost::json;

const ctx::Context bg = ctx::background();

domain::Job job(int n, std::string state = "succeeded", std::string kind = "runtime.install") {
  return domain::Job{fmt::format("job-{:04}", n), kind, state, 100, {}};
}

std::vector<std::string> ids(const JobPage& page) {
  std::vector<std::string> out;
  for (const auto& j : page.Jobs) out.push_back(j.ID);
  return out;
}

TEST(QueryJobs, PagesNewestFirstWithAnOpaqueCursor) {
  TestStore ts;
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(ts.store.PutJob(bg, job(i)));
  // An update keeps a job's place.
  ASSERT_TRUE(ts.store.PutJob(bg, job(1, "failed")));

  std::vector<size_t> sizes;
  std::vector<std::string> seen;
  JobQuery q;
  for (;;) {
    auto page = ts.store.QueryJobs(bg, q);
    ASSERT_TRUE(page) << page.error().message();
    sizes.push_back(page->Jobs.size());
    for (auto& id : ids(*page)) seen.push_back(id);
    if (page->NextCursor.empty()) break;
    q.Cursor = page->NextCursor;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  ASSERT_EQ(seen.size(), 120u);
  EXPECT_EQ(seen.front(), "job-0120");
  EXPECT_EQ(seen.back(), "job-0001");
}

TEST(QueryJobs, LimitsAndFilters) {
  TestStore ts;
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(ts.store.PutJob(bg, job(i, i % 3 == 0 ? "running" : "succeeded")));
  auto run = [&](JobQuery q) {
    auto page = ts.store.QueryJobs(bg, q);
    EXPECT_TRUE(page) << page.error().message();
    return page ? *page : JobPage{};
  };
  EXPECT_EQ(run({.Limit = -1}).Jobs.size(), 30u);
  EXPECT_TRUE(run({.Limit = -1}).NextCursor.empty());
  EXPECT_EQ(run({.Limit = 200}).Jobs.size(), 30u);
  auto too_many = ts.store.QueryJobs(bg, {.Limit = 201});
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(errs::is(too_many.error(), ErrJobCursor));
  EXPECT_EQ(too_many.error().message(), "invalid job cursor");

  // Exactly a page: no cursor. One more: a cursor, and the next call has the rest.
  auto running = run({.States = {"running"}, .Limit = 10});
  EXPECT_EQ(running.Jobs.size(), 10u);
  EXPECT_TRUE(running.NextCursor.empty());
  auto nine = run({.States = {"running"}, .Limit = 9});
  ASSERT_FALSE(nine.NextCursor.empty());
  EXPECT_EQ(ids(run({.States = {"running"}, .Limit = 9, .Cursor = nine.NextCursor})),
            (std::vector<std::string>{"job-0003"}));

  // A predicate reads without an SQL limit and still stops one job beyond the page.
  int calls = 0;
  auto matched = run({.Match =
                          [&](const domain::Job& j) {
                            ++calls;
                            return j.ID.back() == '5';
                          },
                      .Limit = 2});
  EXPECT_EQ(ids(matched), (std::vector<std::string>{"job-0025", "job-0015"}));
  EXPECT_FALSE(matched.NextCursor.empty());
  EXPECT_EQ(calls, 26) << "walks from job 30 down to job 5 and stops there";
}

TEST(JobCursor, CursorsOfThePagersAndBadCursors) {
  TestStore ts;
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(ts.store.PutJob(bg, job(i)));
  auto sql_page = ts.store.QueryJobs(bg, {.Limit = 2});
  ASSERT_TRUE(sql_page);
  auto raw = base64::decode(sql_page->NextCursor, base64::Form::RawURL);
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, ::testing::MatchesRegex(R"(\{"r":[0-9]+\})"));

  std::vector<domain::Job> newest_first;
  for (int i = 5; i >= 1; --i) newest_first.push_back(job(i));
  // A row cursor given to the in-memory pager starts from the beginning.
  auto mem = PageJobs(newest_first, {.Limit = 2, .Cursor = sql_page->NextCursor});
  ASSERT_TRUE(mem);
  EXPECT_EQ(ids(*mem), (std::vector<std::string>{"job-0005", "job-0004"}));
  EXPECT_EQ(*base64::decode(mem->NextCursor, base64::Form::RawURL), R"({"id":"job-0004"})");
  auto next = PageJobs(newest_first, {.Limit = 2, .Cursor = mem->NextCursor});
  ASSERT_TRUE(next);
  EXPECT_EQ(ids(*next), (std::vector<std::string>{"job-0003", "job-0002"}));
  // A cursor naming a job no longer there gives an empty last page.
  auto gone = PageJobs(newest_first, {.Cursor = encodeJobCursor({0, "job-9999"})});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Jobs.empty());
  EXPECT_TRUE(gone->NextCursor.empty());

  auto b64 = [](std::string_view s) { return base64::encode(s, base64::Form::RawURL); };
  for (const auto& bad : std::vector<std::string>{mem->NextCursor, std::string(257, 'A'), "not base64!", b64("{}"),
                                                   b64(R"({"r":0})"), b64("[1]"), b64(R"({"r":"1"})")}) {
    auto r = ts.store.QueryJobs(bg, {.Cursor = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errs::is(r.error(), ErrJobCursor)) << bad;
  }
  EXPECT_FALSE(PageJobs(newest_first, {.Cursor = b64("{}")}));
}

TEST(JobHistory, ExpiryKeepsTheNewestAndTheRecentlyFinished) {
  auto finished = [](int n, std::string state, std::string when) {
    auto j = job(n, state);
    if (!when.empty()) j.Metadata["finishedAt"] = when;
    return j;
  };
  timex::Time cutoff = at("2026-02-01T00:00:00Z");
  std::vector<domain::Job> jobs = {
      finished(9, "succeeded", "2026-01-01T00:00:00Z"),  // kept: among the newest two
      finished(8, "running", ""),                        // never selected, not counted
      finished(7, "failed", ""),                         // kept: second newest finished
      finished(6, "cancelled", "2026-03-01T00:00:00Z"),  // finished after the cut-off
      finished(5, "succeeded", "2026-02-01T00:00:00Z"),  // exactly at the cut-off: old enough
      finished(4, "succeeded", "garbage"),               // unreadable: old enough
      finished(3, "succeeded", ""),                      // unknown: old enough
      finished(2, "queued", ""),
  };
  EXPECT_EQ(expiredTerminalJobIDs(jobs, 2, cutoff), (std::vector<std::string>{"job-0005", "job-0004", "job-0003"}));
}

TEST(JobHistory, PruneDeletesInChunksOfFiveHundred) {
  TestStore ts;
  auto& db = ts.store.db();
  {
    auto tx = db.begin(bg);
    ASSERT_TRUE(tx);
    for (int i = 1; i <= 1401; ++i) ASSERT_TRUE(putSQLiteJob(bg, *tx, job(i)));
    ASSERT_TRUE(putSQLiteJob(bg, *tx, job(2000, "running")));
    ASSERT_TRUE(tx->commit(bg));
  }
  std::vector<size_t> deletes;
  db.set_statement_hook([&](std::string_view sql, size_t nargs) -> errs::Error {
    if (sql.starts_with("DELETE FROM jobs WHERE id IN")) deletes.push_back(nargs);
    return {};
  });
  auto n = ts.store.PruneTerminalJobs(bg, 200, at("2026-01-01T00:00:00Z"));
  db.set_statement_hook(nullptr);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1201);
  EXPECT_EQ(deletes, (std::vector<size_t>{503, 503, 204}));
  EXPECT_EQ(ts.raw().one("select count(*), min(id) from jobs"), "201|job-1202");

  // A failing chunk reports what the chunks before it deleted.
  {
    auto tx = db.begin(bg);
    ASSERT_TRUE(tx);
    for (int i = 3000; i < 3800; ++i) ASSERT_TRUE(putSQLiteJob(bg, *tx, job(i)));
    ASSERT_TRUE(tx->commit(bg));
  }
  int seen = 0;
  db.set_statement_hook([&](std::string_view sql, size_t) -> errs::Error {
    if (sql.starts_with("DELETE FROM jobs WHERE id IN") && ++seen == 2) return errs::New("disk on fire");
    return {};
  });
  auto partial = ts.store.PruneTerminalJobs(bg, 200, at("2026-01-01T00:00:00Z"));
  db.set_statement_hook(nullptr);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "disk on fire");
  EXPECT_EQ(partial_count(partial.error()), 500);
}

}  // namespace
}  // namespace halyx::store::jobs_tests
