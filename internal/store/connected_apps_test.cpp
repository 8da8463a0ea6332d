#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::connected_apps_tests {
namespace {

using namespace std::chrono_literals;
using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();
const timex::Time kNow = at("2026-03-10T12:00:00Z");

domain::ConnectedApp app(std::string id, timex::Time created, timex::Time expires, std::string status = "pending") {
  domain::ConnectedApp a;
  a.ID = id;
  a.ClientID = "client-" + id;
  a.Name = "App " + id;
  a.InstanceURL = "http://127.0.0.1:8080";
  a.Status = status;
  a.RequestedAccess = {"inference"};
  a.PollSecretHash = "poll-" + id;
  a.PairingExpiresAt = expires;
  a.CreatedAt = created;
  return a;
}

domain::AuditEvent audit(std::string id) {
  return domain::AuditEvent{id, "app.approved", "connected_app", "a1", "local_token", "tok", "req", kNow, {}};
}

void seed_pending(TestStore& ts, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(ts.store.PutConnectedApp(bg, app(fmt::format("p{:02}", i), kNow - 1min, kNow + 14min)));
  }
}

TEST(AppPairings, TheLimitCountsUnexpiredPendingRequests) {
  TestStore ts;
  seed_pending(ts, 19);
  ASSERT_TRUE(ts.store.CreateAppPairing(bg, app("new19", kNow, kNow + 15min), domain::MaxPendingAppPairings));
  auto st = ts.store.CreateAppPairing(bg, app("new20", kNow, kNow + 15min), domain::MaxPendingAppPairings);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrAppPairingLimit);  // the value itself, not wrapped
  EXPECT_EQ(st.error().message(), "too many pending app pairing requests");
  // Approved apps and expired requests do not count.
  TestStore other;
  ASSERT_TRUE(other.store.PutConnectedApp(bg, app("ok", kNow, kNow + 15min, "approved")));
  ASSERT_TRUE(other.store.PutConnectedApp(bg, app("gone", kNow - 1h, kNow)));
  EXPECT_TRUE(other.store.CreateAppPairing(bg, app("n", kNow, kNow + 15min), 1));
  EXPECT_EQ(other.store.CreateAppPairing(bg, app("z", kNow, kNow + 15min), 0).error(), ErrAppPairingLimit);
  EXPECT_EQ(other.raw().one("select count(*) from connected_apps"), "3");
}

TEST(AppPairings, StalePendingRowsGoOnlyWithASuccessfulRequest) {
  TestStore ts;
  seed_pending(ts, 20);
  // Expired exactly at the new request, within the last day, and over a day ago.
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, app("at-now", kNow - 20min, kNow)));
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, app("recent", kNow - 2h, kNow - 23h)));
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, app("stale", kNow - 72h, kNow - 25h)));
  ASSERT_EQ(ts.store.CreateAppPairing(bg, app("refused", kNow, kNow + 15min), 20).error(), ErrAppPairingLimit);
  EXPECT_EQ(ts.raw().one("select count(*) from connected_apps"), "23");

  ASSERT_TRUE(ts.store.CreateAppPairing(bg, app("accepted", kNow, kNow + 15min), 21));
  auto ids = ts.raw().rows("select id from connected_apps where id not like 'p%' order by id");
  EXPECT_EQ(ids, (std::vector<std::string>{"accepted", "at-now", "recent"}));
}

TEST(AppPairings, ConcurrentRequestsAtTheLimitPassOnce) {
  TestStore ts;
  seed_pending(ts, 19);
  std::latch start(2);
  errs::Status results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = ts.store.CreateAppPairing(bg, app(fmt::format("c{}", i), kNow, kNow + 15min), 20);
    });
  }
  for (auto& t : threads) t.join();
  int passed = 0;
  for (const auto& r : results) {
    if (r) {
      ++passed;
    } else {
      EXPECT_EQ(r.error(), ErrAppPairingLimit);
    }
  }
  EXPECT_EQ(passed, 1);
}

TEST(ConnectedApps, UpsertsKeepWhatWasFirstWritten) {
  TestStore ts;
  auto a = app("a1", kNow, kNow + 15min);
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, a));
  EXPECT_EQ(ts.raw().one("select requested_access_json, granted_access_json, allowed_models_json, tool_access_json, "
                         "approved_at, reported_health_json from connected_apps"),
            "[\"inference\"]|null|null|null|NULL|null");
  a.Status = "approved";
  a.GrantedAccess = {"inference", "tools"};
  a.ApprovedAt = kNow + 1min;
  a.CreatedAt = kNow + 1h;
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, a));
  auto got = ts.store.FindConnectedApp(bg, "a1");
  ASSERT_TRUE(got && *got) << (got ? "missing" : got.error().message());
  EXPECT_EQ((*got)->CreatedAt, kNow);
  EXPECT_EQ((*got)->ApprovedAt, kNow + 1min);
  EXPECT_EQ((*got)->GrantedAccess, (std::vector<std::string>{"inference", "tools"}));

  domain::AppCredential cred{"tok-1", "a1", "hash-1", kNow, kNow + 720h, std::nullopt};
  ASSERT_TRUE(ts.store.PutAppCredential(bg, cred));
  auto rewritten = cred;
  rewritten.TokenHash = "hash-2";
  rewritten.IssuedAt = kNow + 1h;
  rewritten.ExpiresAt = kNow + 10min;
  rewritten.RetiredAt = kNow + 5min;
  ASSERT_TRUE(ts.store.PutAppCredential(bg, rewritten));
  auto found = ts.store.FindAppCredentialByHash(bg, "hash-1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (domain::AppCredential{"tok-1", "a1", "hash-1", kNow, kNow + 10min, kNow + 5min}));
  EXPECT_FALSE(*ts.store.FindAppCredentialByHash(bg, "hash-2"));

  // A duplicate poll secret is the database's constraint failure.
  auto twin = app("a2", kNow, kNow + 15min);
  twin.PollSecretHash = a.PollSecretHash;
  EXPECT_TRUE(sqlite::is_constraint(ts.store.PutConnectedApp(bg, twin).error()));
}

TEST(ConnectedApps, TouchKeepsWhatItIsNotGiven) {
  TestStore ts;
  auto a = app("a1", kNow, kNow + 15min, "approved");
  a.Version = "1.0.0";
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, a));
  domain::ConnectedAppReportedHealth health{"degraded", "1.1.0", at("2026-03-10T12:01:00Z")};
  ASSERT_TRUE(ts.store.TouchConnectedApp(bg, "a1", kNow + 1min, "", health));
  ASSERT_TRUE(ts.store.TouchConnectedApp(bg, "a1", kNow + 2min, "", std::nullopt));
  auto got = **ts.store.FindConnectedApp(bg, "a1");
  EXPECT_EQ(got.Version, "1.0.0");
  EXPECT_EQ(got.LastSeenAt, kNow + 2min);
  EXPECT_EQ(got.ReportedHealth, health);
  ASSERT_TRUE(ts.store.TouchConnectedApp(bg, "a1", kNow + 3min, "1.2.0", std::nullopt));
  EXPECT_EQ((**ts.store.FindConnectedApp(bg, "a1")).Version, "1.2.0");
  EXPECT_TRUE(ts.store.TouchConnectedApp(bg, "unknown", kNow, "9", health));
}

TEST(ConnectedApps, StoredColumnsReadBackOrFailTheRead) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, app("a1", kNow, kNow + 15min)));
  auto raw = ts.raw();
  struct Case {
    std::string set;
    std::string error;  // empty: reads
  } cases[] = {
      {"granted_access_json = 'null'", ""},
      {"granted_access_json = '[]'", ""},
      {"granted_access_json = ''", ""},
      {"granted_access_json = '[\"inference\",\"admin\"]'", "stored app access \"admin\" is not supported"},
      {"allowed_models_json = '[]', reported_health_json = 'null'", ""},
      {"allowed_models_json = '[1'", "decode json: "},
      {"approved_at = 'yesterday'", "parsing time"},
  };
  for (const auto& tc : cases) {
    raw.exec("update connected_apps set " + tc.set + " where id = 'a1'");
    auto got = ts.store.FindConnectedApp(bg, "a1");
    auto list = ts.store.ListConnectedApps(bg);
    if (tc.error.empty()) {
      ASSERT_TRUE(got && *got) << tc.set;
      EXPECT_TRUE((*got)->GrantedAccess.empty()) << tc.set;
      EXPECT_TRUE((*got)->AllowedModels.empty()) << tc.set;
      EXPECT_FALSE((*got)->ReportedHealth) << tc.set;
    } else {
      ASSERT_FALSE(got) << tc.set;
      EXPECT_TRUE(got.error().message().starts_with(tc.error)) << got.error().message();
      EXPECT_FALSE(list) << tc.set;
    }
    raw.exec(
        "update connected_apps set granted_access_json = 'null', allowed_models_json = 'null', "
        "approved_at = NULL where id = 'a1'");
  }
}

TEST(ConnectedApps, DeletingAnAppTakesItsCredentials) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutConnectedApp(bg, app("a1", kNow, kNow + 15min)));
  ASSERT_TRUE(ts.store.PutAppCredential(bg, {"t1", "a1", "h1", kNow, kNow + 1h, std::nullopt}));
  ASSERT_TRUE(ts.store.PutAppCredential(bg, {"t2", "a1", "h2", kNow + 1h, kNow + 2h, std::nullopt}));
  auto list = ts.store.ListAppCredentials(bg, "a1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().TokenID, "t2");
  ASSERT_TRUE(ts.store.DeleteConnectedApp(bg, "a1"));
  EXPECT_FALSE(*ts.store.FindAppCredentialByHash(bg, "h1"));
  EXPECT_TRUE(ts.store.ListAppCredentials(bg, "a1")->empty());
  EXPECT_TRUE(ts.store.DeleteConnectedApp(bg, "a1"));
  // A credential needs its app.
  EXPECT_TRUE(
      sqlite::is_constraint(ts.store.PutAppCredential(bg, {"t3", "nope", "h3", kNow, kNow, std::nullopt}).error()));
}

TEST(ConnectedApps, AuditedWritesCommitWithTheirEvent) {
  TestStore ts;
  ASSERT_TRUE(ts.store.WithConnectedAppAuditEvent(bg, audit("e1"), [&](const ctx::Context& c, ConnectedAppWriter& w) {
    if (auto st = w.PutConnectedApp(c, app("a1", kNow, kNow + 15min, "approved")); !st) return st;
    return w.PutAppCredential(c, {"t1", "a1", "h1", kNow, kNow + 1h, std::nullopt});
  }));
  EXPECT_EQ(ts.store.TokenVersion(), 0u);
  EXPECT_EQ(ts.store.CatalogVersion(), 0u);

  auto boom = errs::sentinel("app write failed");
  auto st = ts.store.WithConnectedAppAuditEvent(bg, audit("e2"), [&](const ctx::Context& c, ConnectedAppWriter& w) {
    if (auto s = w.DeleteConnectedApp(c, "a1"); !s) return s;
    return errs::Status(errs::fail(boom));
  });
  EXPECT_EQ(st.error(), boom);
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select count(*) from connected_apps") + raw.one("select count(*) from connected_app_credentials") +
                raw.one("select count(*) from audit_events"),
            "111");
  EXPECT_EQ(ts.store.WithConnectedAppAuditEvent(bg, audit("e3"), nullptr).error().message(),
            "connected app audit transaction write function is required");
}

}  // namespace
}  // namespace halyx::store::connected_apps_tests
