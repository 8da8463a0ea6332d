#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/store/store.h"
#include "internal/store/testutil_test.h"

namespace halyx::store {
namespace {

using testutil::RawDB;
using testutil::TempDir;

SQLiteStore open_ok(const std::string& path) {
  auto s = SQLiteStore::OpenSQLite(ctx::background(), path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : SQLiteStore();
}

TEST(OpenSQLite, FreshFileAppliesEveryMigrationOnceInWALMode) {
  TempDir dir;
  std::string path = dir.file("nested/deeper/halyx.db");
  auto store = open_ok(path);
  ASSERT_TRUE(store.is_open());
  {
    RawDB raw(path);
    EXPECT_EQ(raw.one("select count(*), max(version) from schema_migrations"), "103|103");
    EXPECT_EQ(raw.one("pragma journal_mode"), "wal");
    auto names = raw.rows("select name from schema_migrations order by version");
    ASSERT_EQ(names.size(), sqliteMigrations().size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], sqliteMigrations()[i].name);
    auto applied = raw.one("select applied_at from schema_migrations where version = 1");
    EXPECT_TRUE(timex::parse_rfc3339(applied).has_value()) << applied;
  }
  ASSERT_TRUE(store.Close());

  // Opening again applies nothing: the applied times stay as they were.
  std::vector<std::string> before;
  {
    RawDB raw(path);
    before = raw.rows("select version, applied_at from schema_migrations order by version");
  }
  auto again = open_ok(path);
  ASSERT_TRUE(again.Close());
  RawDB raw(path);
  EXPECT_EQ(raw.rows("select version, applied_at from schema_migrations order by version"), before);
}

TEST(OpenSQLite, FolderAndFilesAreOwnerOnly) {
  TempDir dir;
  std::string path = dir.file("data/halyx.db");
  auto store = open_ok(path);
  EXPECT_EQ(testutil::file_mode(dir.file("data")), 0700);
  EXPECT_EQ(testutil::file_mode(path), 0600);
  EXPECT_EQ(testutil::file_mode(path + "-wal"), 0600);
  ASSERT_TRUE(store.Close());
}

TEST(OpenSQLite, EmptyPathIsRefused) {
  auto s = SQLiteStore::OpenSQLite(ctx::background(), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "database path is required");
}

TEST(OpenSQLite, EveryConnectionEnforcesForeignKeys) {
  TempDir dir;
  auto store = open_ok(dir.file("fk.db"));
  auto& db = store.db();
  // Hold several connections at once so that new ones are opened.
  std::vector<sqlite::Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto l = db.acquire(ctx::background());
    ASSERT_TRUE(l);
    leases.push_back(std::move(*l));
  }
  leases.clear();
  for (int i = 0; i < 4; ++i) {
    auto r = db.exec(ctx::background(), "INSERT INTO models (id, provider_id, name, is_local) VALUES (?, 'none', 'x', 0)",
                     {fmt::format("m{}", i)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(sqlite::is_constraint(r.error())) << r.error().message();
  }
  ASSERT_TRUE(store.Close());
}

TEST(OpenSQLite, NewerSchemaIsRefusedAndTheFileStaysUntouched) {
  TempDir dir;
  std::string path = dir.file("newer.db");
  ASSERT_TRUE(open_ok(path).Close());
  {
    RawDB raw(path);
    raw.exec("insert into schema_migrations(version, name, applied_at) values (104, 'future', '2030-01-01T00:00:00Z')");
  }
  std::string bytes = testutil::read_file(path);
  auto s = SQLiteStore::OpenSQLite(ctx::background(), path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sqlite schema version 104 is newer than this binary supports (103)");
  EXPECT_EQ(testutil::read_file(path), bytes);
}

// A ledger as a fresh database records it, with some rows removed and others
// recorded instead.
std::map<int64_t, std::string> fresh_ledger(const std::vector<int>& remove,
                                            const std::vector<std::pair<int, std::string>>& insert) {
  std::map<int64_t, std::string> m;
  for (const auto& mig : sqliteMigrations()) m[mig.version] = mig.name;
  for (int v : remove) m.erase(v);
  for (const auto& [v, n] : insert) m[v] = n;
  return m;
}

// Runs the renumbering over a ledger table holding exactly these rows.
errs::Result<std::map<int64_t, std::string>> relocate(const std::map<int64_t, std::string>& rows) {
  auto db = sqlite::DB::open(":memory:", {.max_open = 1, .max_idle = 1});
  if (!db) return errs::fail(db.error());
  auto c = ctx::background();
  (void)(*db)->exec(c, "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                       "applied_at TEXT NOT NULL)");
  for (const auto& [v, n] : rows)
    (void)(*db)->exec(c, "INSERT INTO schema_migrations VALUES (?, ?, '2020-01-01T00:00:00Z')", {v, n});
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(tx.error());
  auto loaded = loadAppliedSQLiteMigrations(c, *tx);
  if (!loaded) return loaded;
  auto moved = relocateLegacySQLiteMigrations(c, *tx, *loaded);
  if (!moved) return moved;
  if (auto st = validateAppliedSQLiteMigrations(*moved); !st) return errs::fail(st.error());
  return moved;
}

TEST(LegacyLedger, ShiftedConnectedAppsAndEndUsersMoveToTheirNumbers) {
  auto moved = relocate(fresh_ledger({96, 97, 98, 99, 100, 101, 102, 103},
                                     {{96, "connected_apps"}, {97, "usage_end_user"}}));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->at(100), "connected_apps");
  EXPECT_EQ(moved->at(101), "usage_end_user");
  // 96 and 97 of this build are now missing and will be applied.
  EXPECT_FALSE(moved->contains(96));
  EXPECT_FALSE(moved->contains(97));
}

TEST(LegacyLedger, ChainMovesWithoutKeyCollision) {
  auto moved = relocate(fresh_ledger({35, 36, 37, 38, 39}, {{35, "inference_network_contracts"},
                                                            {36, "inference_network_traces"},
                                                            {37, "inference_network_nodes"},
                                                            {38, "inference_trace_failure_codes"}}));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, fresh_ledger({35}, {}));
}

struct RefusedCase {
  std::string name;
  std::vector<int> remove;
  std::vector<std::pair<int, std::string>> insert;
  std::string error;
};

class RefusedLedger : public ::testing::TestWithParam<RefusedCase> {};

// A refused ledger leaves the file exactly as it was, renumbering included.
TEST_P(RefusedLedger, FailsWithItsMessageAndWritesNothing) {
  const auto& tc = GetParam();
  TempDir dir;
  std::string path = dir.file("legacy.db");
  ASSERT_TRUE(open_ok(path).Close());
  {
    RawDB raw(path);
    for (int v : tc.remove) raw.exec(fmt::format("delete from schema_migrations where version = {}", v));
    for (const auto& [v, n] : tc.insert)
      raw.exec(fmt::format("insert into schema_migrations values ({}, '{}', '2020-01-01T00:00:00Z')", v, n));
  }
  std::string bytes = testutil::read_file(path);
  auto s = SQLiteStore::OpenSQLite(ctx::background(), path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), tc.error);
  EXPECT_EQ(testutil::read_file(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLedger,
    ::testing::Values(
        RefusedCase{"double_claim",
                    {94, 95},
                    {{94, "connected_apps"}, {95, "connected_apps"}},
                    "relocate legacy sqlite migration 95 connected_apps: target version 100 is also claimed by "
                    "migration 94 connected_apps"},
        RefusedCase{"target_taken",
                    {25},
                    {{25, "model_placement_profiles"}},
                    "relocate legacy sqlite migration 25 model_placement_profiles: target version 32 is already "
                    "recorded as model_placement_profiles"},
        // The renumbering has run in the transaction before the newer version is seen.
        RefusedCase{"newer_after_renumbering",
                    {96, 97, 100, 101},
                    {{96, "connected_apps"}, {97, "usage_end_user"}, {150, "future"}},
                    "sqlite schema version 150 is newer than this binary supports (103)"},
        RefusedCase{"unknown_version", {}, {{0, "zero"}}, "sqlite schema migration 0 is not known to this binary"},
        RefusedCase{"wrong_name",
                    {40},
                    {{40, "something_else"}},
                    "sqlite schema migration 40 is recorded as something_else, expected inference_node_keep_ready"}),
    [](const auto& info) { return info.param.name; });

TEST(OpenSQLite, ShiftedLegacyLedgerGetsTheTablesOfTheMissingMigrations) {
  TempDir dir;
  std::string path = dir.file("legacy-tables.db");
  ASSERT_TRUE(open_ok(path).Close());
  {
    // A database as an older build left it: it has the connected-app columns of
    // the token table under number 96, and nothing of 97 to 103.
    RawDB raw(path);
    raw.exec("drop table route_import_plans; drop table image_gallery;");
    raw.exec("drop index usage_events_end_user_day; drop index usage_events_request_id;");
    raw.exec("alter table usage_events drop column end_user");
    raw.exec("delete from schema_migrations where version >= 96");
    raw.exec("insert into schema_migrations values (96, 'connected_apps', '2020-01-01T00:00:00Z')");
    raw.exec("drop trigger tool_activity_log_bound; drop trigger tool_recorded_inputs_bound;"
             "drop trigger tool_activity_log_complete; drop trigger tool_activity_log_insert;"
             "drop trigger tool_recorded_inputs_create; drop table tool_activity_log_outbox;"
             "drop table tool_activity_log_settings; drop table tool_recorded_inputs;"
             "alter table tool_integrations drop column record_inputs;"
             "alter table data_protection_daily_stats drop column tool_calls;"
             "alter table data_protection_daily_stats drop column incomplete_requests;"
             "alter table tool_executions drop column data_protection_json;"
             "alter table tool_integrations drop column data_protection;"
             "alter table search_providers drop column last_check_json;");
  }
  auto s = SQLiteStore::OpenSQLite(ctx::background(), path);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->Close());
  RawDB raw(path);
  EXPECT_EQ(raw.one("select count(*) from schema_migrations"), "103");
  EXPECT_EQ(raw.one("select name from schema_migrations where version = 100"), "connected_apps");
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('image_gallery')"), "16");
  EXPECT_EQ(raw.one("select count(*) from sqlite_master where type = 'trigger' and name like 'tool_%'"), "6");
}

TEST(OpenSQLite, FailedMigrationLeavesTheDatabaseAsItWas) {
  TempDir dir;
  std::string path = dir.file("half.db");
  ASSERT_TRUE(open_ok(path).Close());
  {
    RawDB raw(path);
    // Migration 102 will fail: its table already exists in another shape.
    raw.exec("delete from schema_migrations where version >= 101");
    raw.exec("drop table image_gallery; create table image_gallery (x)");
  }
  std::string bytes = testutil::read_file(path);
  auto s = SQLiteStore::OpenSQLite(ctx::background(), path);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("apply sqlite migration 101 usage_end_user: "));
  EXPECT_EQ(testutil::read_file(path), bytes);
}

TEST(OpenSQLite, TwoStoresOpeningOneFileAtOnceBothSucceed) {
  TempDir dir;
  std::string path = dir.file("race.db");
  std::vector<errs::Result<SQLiteStore>> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = SQLiteStore::OpenSQLite(ctx::background(), path); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Close());
  }
  RawDB raw(path);
  EXPECT_EQ(raw.one("select count(*) from schema_migrations"), "103");
}

TEST(SQLiteDSN, InMemoryAndConnectionSettings) {
  struct Case {
    std::string path;
    bool memory;
    std::string dsn;
  };
  const std::string settings =
      "_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=synchronous(FULL)";
  std::vector<Case> cases = {
      {":memory:", true, ":memory:?" + settings},
      {"file:x.db?mode=memory", true, "file:x.db?mode=memory&" + settings},
      {"file:x.db?MODE=Memory", true, "file:x.db?MODE=Memory&" + settings},
      {"file:x.db?mode=memory&cache=shared", false, "file:x.db?mode=memory&cache=shared&" + settings},
      {"/var/lib/halyx/halyx.db", false, "/var/lib/halyx/halyx.db?" + settings},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqliteInMemoryDatabase(c.path), c.memory) << c.path;
    EXPECT_EQ(sqliteDSN(c.path), c.dsn) << c.path;
  }
}

TEST(OpenSQLite, PrivateMemoryDatabaseIsOneSharedConnection) {
  auto s = SQLiteStore::OpenSQLite(ctx::background(), ":memory:");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->db().options().max_open, 1);
  // Every user sees the one database: the migrations are there for a second statement.
  int64_t n = 0;
  auto found = s->db().query_row(ctx::background(), "select count(*) from schema_migrations", {},
                                 [&](sqlite::Row& r) { return r.scan(n); });
  ASSERT_TRUE(found);
  EXPECT_EQ(n, 103);
  ASSERT_TRUE(s->Close());
}

TEST(OpenSQLite, SharedCacheMemoryDatabaseGetsThePool) {
  auto s = SQLiteStore::OpenSQLite(ctx::background(), "file:halyx-shared-test?mode=memory&cache=shared");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->db().options().max_open, sqliteMaxOpenConnections);
  ASSERT_TRUE(s->Close());
}

}  // namespace
}  // namespace halyx::store
