#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/store/clone.h"
#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store {
namespace {

using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

void fill_routes(SQLiteStore& store, int old_rows, int new_rows) {
  auto tx = store.db().begin(bg);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec(bg, "INSERT OR IGNORE INTO providers (id, name, kind, scope, enabled) VALUES "
                           "('p', 'P', 'openai', 'local', 1)"));
  int n = 0;
  for (int i = 0; i < old_rows; ++i)
    ASSERT_TRUE(tx->exec(bg, "INSERT INTO response_routes (id, provider_id, model_id, created_at) VALUES (?, 'p', 'm', ?)",
                         {fmt::format("r{}", n++), "2026-01-01T00:00:00.5Z"}));
  for (int i = 0; i < new_rows; ++i)
    ASSERT_TRUE(tx->exec(bg, "INSERT INTO response_routes (id, provider_id, model_id, created_at) VALUES (?, 'p', 'm', ?)",
                         {fmt::format("r{}", n++), "2026-01-02T00:00:00Z"}));
  ASSERT_TRUE(tx->commit(bg));
}

TEST(Prune, ChunksOfFiveThousandUntilAShortOne) {
  struct Case {
    int old_rows;
    std::vector<int64_t> chunks;
  };
  for (const auto& tc : std::vector<Case>{{12000, {5000, 5000, 2000}}, {5000, {5000, 0}}, {0, {0}}}) {
    TestStore ts;
    fill_routes(ts.store, tc.old_rows, 3);
    int statements = 0;
    ts.store.db().set_statement_hook([&](std::string_view sql, size_t) -> errs::Error {
      if (sql.starts_with("DELETE FROM response_routes")) ++statements;
      return {};
    });
    auto n = ts.store.PruneResponseRoutes(bg, at("2026-01-02T00:00:00Z"));
    ts.store.db().set_statement_hook(nullptr);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, tc.old_rows);
    EXPECT_EQ(statements, static_cast<int>(tc.chunks.size())) << tc.old_rows;
    // A row created exactly at the cut-off stays.
    EXPECT_EQ(ts.raw().one("select count(*) from response_routes"), "3");
  }
}

TEST(Prune, AFailingChunkKeepsWhatWasDeletedAndSaysHowMuch) {
  TestStore ts;
  fill_routes(ts.store, 12000, 0);
  int seen = 0;
  ts.store.db().set_statement_hook([&](std::string_view sql, size_t) -> errs::Error {
    if (sql.starts_with("DELETE FROM response_routes") && ++seen == 2) return errs::New("database is locked");
    return {};
  });
  auto n = ts.store.PruneResponseRoutes(bg, at("2026-02-01T00:00:00Z"));
  ts.store.db().set_statement_hook(nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(partial_count(n.error()), 5000);
  EXPECT_EQ(n.error().message(), "database is locked");
  EXPECT_EQ(ts.raw().one("select count(*) from response_routes"), "7000");
}

TEST(Maintain, CheckpointThenOptimize) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutJob(bg, domain::Job{"j", "k", "queued", 0, {}}));
  ASSERT_TRUE(ts.store.Maintain(bg));
  std::vector<std::string> ran;
  ts.store.db().set_statement_hook([&](std::string_view sql, size_t) -> errs::Error {
    ran.emplace_back(sql);
    if (sql == "PRAGMA wal_checkpoint(TRUNCATE)") return errs::New("disk I/O error");
    return {};
  });
  auto st = ts.store.Maintain(bg);
  ts.store.db().set_statement_hook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sqlite maintenance PRAGMA wal_checkpoint(TRUNCATE): disk I/O error");
  EXPECT_EQ(ran, (std::vector<std::string>{"PRAGMA wal_checkpoint(TRUNCATE)"}));
}

TEST(TelemetrySlot, OneHolderAndWaitersThatGiveUpWithTheirContext) {
  TestStore ts;
  ASSERT_TRUE(ts.store.acquireTelemetryWrite(bg));
  auto [short_ctx, cancel] = ctx::with_timeout(bg, std::chrono::milliseconds(20));
  auto st = ts.store.acquireTelemetryWrite(short_ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrDeadlineExceeded));
  cancel();

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    if (ts.store.acquireTelemetryWrite(bg)) got = true;
  });
  ts.store.releaseTelemetryWrite();
  waiter.join();
  EXPECT_TRUE(got.load());
  ts.store.releaseTelemetryWrite();
}

TEST(Deletes, MissingKeysAreNoErrorAndStillMoveTheirCounter) {
  TestStore ts;
  ASSERT_TRUE(ts.store.DeleteProvider(bg, "nobody"));
  EXPECT_EQ(ts.store.CatalogVersion(), 1u);
  ASSERT_TRUE(ts.store.DeleteToken(bg, "nobody"));
  EXPECT_EQ(ts.store.TokenVersion(), 1u);
  ASSERT_TRUE(ts.store.DeleteModelPlacementProfile(bg, "nothing"));
  ASSERT_TRUE(ts.store.DeleteModelPlacementState(bg, "nothing"));
  ASSERT_TRUE(ts.store.DeleteResponseRoute(bg, "nothing"));
  EXPECT_EQ(ts.store.CatalogVersion(), 1u);
  EXPECT_EQ(ts.store.TokenVersion(), 1u);
}

TEST(Deletes, WhatGoesWithARecord) {
  TestStore ts;
  auto raw = ts.raw();
  raw.exec("pragma foreign_keys = on");
  raw.exec("insert into providers (id, name, kind, scope, enabled) values ('p', 'P', 'ollama', 'local', 1)");
  raw.exec("insert into models (id, provider_id, name, is_local) values ('p/m', 'p', 'm', 1)");
  raw.exec("insert into model_placement_profiles values ('p/m', '{}', 1, 't')");
  raw.exec("insert into model_placement_states values ('p/m', '{}', 'active', 't')");
  raw.exec("insert into model_benchmark_results values ('b', 'p/m', '{}', 'k', 't')");
  raw.exec("insert into model_acceleration_profiles (target_model_id, enabled, updated_at) values ('p/m', 1, 't')");
  raw.exec("insert into response_routes (id, provider_id, model_id, created_at) values ('r', 'p', 'p/m', 't')");
  raw.exec("insert into inference_nodes (id, installation_id, name, scope, provider_id, enabled, paired_at, "
           "created_at, updated_at) values ('n', 'i', 'N', 'local', 'p', 1, 't', 't', 't')");
  raw.exec("insert into presets (id, slug, name, scope, model_id) values ('x', 'x', 'X', 'local', 'p/m')");
  ASSERT_TRUE(ts.store.DeleteProvider(bg, "p"));
  for (auto table : {"models", "model_placement_profiles", "model_placement_states", "model_benchmark_results",
                     "model_acceleration_profiles", "response_routes", "inference_nodes"})
    EXPECT_EQ(raw.one(fmt::format("select count(*) from {}", table)), "0") << table;
  EXPECT_EQ(raw.one("select count(*) from presets"), "1") << "presets name models without a key";

  raw.exec("insert into route_packs (id, slug, name, scope, enabled, fallback_model_id) values "
           "('r1', 'smart', 'S', 'local', 1, 'm')");
  raw.exec("insert into smart_route_privacy_locks (key_digest, pack_slug, expires_at_ms) values ('k', 'smart', 1)");
  raw.exec("insert into route_import_plans values ('smart', '{}')");
  ASSERT_TRUE(ts.store.DeleteRoutePackBySlug(bg, "smart"));
  EXPECT_EQ(raw.one("select (select count(*) from smart_route_privacy_locks) || (select count(*) from "
                    "route_import_plans)"),
            "00");

  raw.exec("insert into halyx_tokens (id, name, scope, token_prefix, token_hash, created_at) values "
           "('t', 'T', 'local', 'p', 'h', 't')");
  raw.exec("insert into tool_integrations (id, name, transport, created_at, updated_at) values "
           "('gh', 'GitHub', 'stdio', 't', 't')");
  raw.exec("insert into tool_token_sign_ins values ('gh', 't', 'credential://x/y', 't', 't')");
  ASSERT_TRUE(ts.store.DeleteToken(bg, "t"));
  EXPECT_EQ(raw.one("select count(*) from tool_token_sign_ins"), "0");
}

// Deleting a pack and its privacy locks is one change: when the second
// statement fails, the pack stays too.
TEST(Deletes, RoutePackDeleteIsAllOrNothing) {
  TestStore ts;
  auto raw = ts.raw();
  raw.exec("insert into route_packs (id, slug, name, scope, enabled, fallback_model_id) values "
           "('r1', 'smart', 'S', 'local', 1, 'm')");
  ts.store.db().set_statement_hook([&](std::string_view sql, size_t) -> errs::Error {
    if (sql.starts_with("DELETE FROM smart_route_privacy_locks")) return errs::New("database is locked");
    return {};
  });
  auto st = ts.store.DeleteRoutePackBySlug(bg, "smart");
  ts.store.db().set_statement_hook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(raw.one("select count(*) from route_packs"), "1");
  EXPECT_EQ(ts.store.CatalogVersion(), 0u);
}

TEST(Interfaces, OneObjectAnswersEveryView) {
  TestStore ts;
  std::shared_ptr<Store> wide = std::make_shared<SQLiteStore>(ts.store);
  EXPECT_NE(as<TokenVersioner>(wide), nullptr);
  EXPECT_NE(as<PlacementWriter>(wide), nullptr);
  EXPECT_NE(as<CatalogVersioner>(wide), nullptr);
  EXPECT_NE(as<AuditTransactionWriter>(wide), nullptr);
  EXPECT_NE(as<InferencePoolAuditTransactionWriter>(wide), nullptr);
  EXPECT_NE(as<ActiveJobUpdater>(wide), nullptr);
  EXPECT_NE(as<JobQuerier>(wide), nullptr);
  // A narrow view yields another narrow view of the same object.
  auto* reader = as<InferencePoolReader>(wide.get());
  ASSERT_NE(reader, nullptr);
  auto* tokens = as<TokenAuthReader>(reader);
  ASSERT_NE(tokens, nullptr);
  auto none = tokens->FindTokenAuth(bg, "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Clones, NormaliseOnTheWayAndShareNothing) {
  domain::Model m;
  m.Aliases = {"a"};
  m.Metadata["deep"] = boost::json::object{{"er", boost::json::object{{"x", 1}}}};
  auto copy = CloneModel(m);
  EXPECT_EQ(copy.Scope, "local");
  copy.Aliases[0] = "changed";
  copy.Metadata["deep"].as_object()["er"].as_object()["x"] = 2;
  EXPECT_EQ(m.Aliases[0], "a");
  EXPECT_EQ(jsonx::encode(m.Metadata), R"({"deep":{"er":{"x":1}}})");

  domain::InferencePool p;
  p.Targets.resize(2);
  auto pc = CloneInferencePool(p);
  EXPECT_EQ(pc.Targets[0].CapacityWeight, 1);
  EXPECT_EQ(pc.Queue.MaxPending, 512);
  EXPECT_EQ(p.Targets[0].CapacityWeight, 0);

  domain::RoutePack r;
  EXPECT_EQ(cloneRoutePack(r).Scope, "local");
}

}  // namespace
}  // namespace halyx::store
