#include "internal/store/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/store/testutil_test.h"

namespace halyx::store::sqlite {
namespace {

using testutil::TempDir;

const ctx::Context bg = ctx::background();

std::unique_ptr<DB> open_db(const std::string& path, Options o = {}) {
  o.connection_statements = {"PRAGMA journal_mode = WAL"};
  auto db = DB::open(path, std::move(o));
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

TEST(SQLiteLayer, WaitingForAWriterEndsWithTheContextOrTheBusyTimeout) {
  TempDir dir;
  auto db = open_db(dir.file("lock.db"), {.busy_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(db->exec(bg, "CREATE TABLE t (x)"));
  auto holder = db->begin(bg);
  ASSERT_TRUE(holder);

  auto [short_ctx, cancel] = ctx::with_timeout(bg, std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto waiting = db->begin(short_ctx);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(errs::is(waiting.error(), ctx::ErrDeadlineExceeded)) << waiting.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  cancel();

  auto timed_out = db->begin(bg);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(has_code(timed_out.error(), 5 /* SQLITE_BUSY */)) << timed_out.error().message();
  ASSERT_TRUE(holder->commit(bg));
  EXPECT_TRUE(db->begin(bg));
}

TEST(SQLiteLayer, ARunningStatementStopsWhenItsContextEnds) {
  auto db = open_db(":memory:", {.max_open = 1, .max_idle = 1});
  auto [c, cancel] = ctx::with_timeout(bg, std::chrono::milliseconds(50));
  auto st = db->query(c,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) "
                      "SELECT count(*) FROM n",
                      {}, [](Row&) -> errs::Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrDeadlineExceeded)) << st.error().message();
  cancel();
  // The connection is fine afterwards.
  EXPECT_TRUE(db->exec(bg, "SELECT 1"));
}

TEST(SQLiteLayer, PoolWaitsForAConnectionUntilTheContextEnds) {
  TempDir dir;
  auto db = open_db(dir.file("pool.db"), {.max_open = 1, .max_idle = 1});
  auto held = db->acquire(bg);
  ASSERT_TRUE(held);
  auto [c, cancel] = ctx::with_timeout(bg, std::chrono::milliseconds(30));
  auto none = db->acquire(c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errs::is(none.error(), ctx::ErrDeadlineExceeded));
  cancel();
  std::thread giver([&] { held->release(); });
  auto got = db->acquire(bg);
  giver.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(db->open_connections(), 1);
}

TEST(SQLiteLayer, PreparedStatementsDoNotOutliveTheirTransaction) {
  TempDir dir;
  auto db = open_db(dir.file("prep.db"));
  ASSERT_TRUE(db->exec(bg, "CREATE TABLE t (x INTEGER)"));
  Prepared kept;
  {
    auto tx = db->begin(bg);
    ASSERT_TRUE(tx);
    auto p = tx->prepare(bg, "INSERT INTO t VALUES (?)");
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->exec(bg, "ignored", {i}));
    kept = std::move(*p);
    ASSERT_TRUE(tx->commit(bg));
  }
  auto late = kept.exec(bg, "", {9});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sql: statement is closed");
  int64_t n = 0;
  ASSERT_TRUE(db->query_row(bg, "SELECT count(*) FROM t", {}, [&](Row& r) { return r.scan(n); }));
  EXPECT_EQ(n, 3);
}

TEST(SQLiteLayer, ScanningNullsAndNumbers) {
  auto db = open_db(":memory:", {.max_open = 1, .max_idle = 1});
  std::string s;
  auto st = db->query(bg, "SELECT NULL AS missing", {}, [&](Row& r) { return r.scan(s); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "sql: Scan error on column index 0, name \"missing\": converting NULL to string is unsupported");
  std::optional<std::string> opt = "x";
  int64_t i = 0;
  double d = 0;
  ASSERT_TRUE(db->query(bg, "SELECT NULL, '42', 7", {}, [&](Row& r) { return r.scan(opt, i, d); }));
  EXPECT_FALSE(opt);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(d, 7.0);
  EXPECT_FALSE(db->query(bg, "SELECT 'seven'", {}, [&](Row& r) { return r.scan(i); }));
  EXPECT_FALSE(db->exec(bg, "SELECT ?", {}));
}

}  // namespace
}  // namespace halyx::store::sqlite
