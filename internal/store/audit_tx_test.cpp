#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store {
namespace {

using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

domain::AuditEvent event(std::string id) {
  return domain::AuditEvent{id, "preset.updated", "preset", "p", "local_token", "tok", "req",
                            at("2026-03-01T00:00:00Z"), {}};
}

domain::Preset preset(std::string id, std::string slug) {
  domain::Preset p;
  p.ID = id;
  p.Slug = slug;
  p.Name = slug;
  p.Scope = "local";
  p.ModelID = "m";
  return p;
}

domain::Token token(std::string id) {
  domain::Token t;
  t.ID = id;
  t.Name = id;
  t.Scope = "local";
  t.TokenPrefix = "quav_hlx_x";
  t.Hash = "hash-" + id;
  t.CreatedAt = at("2026-03-01T00:00:00Z");
  return t;
}

TEST(WithAuditEvent, AFailingWriteLeavesNothingAndIsReturnedAsItWas) {
  TestStore ts;
  auto boom = errs::sentinel("write failed");
  auto st = ts.store.WithAuditEvent(bg, event("e1"), [&](const ctx::Context& c, Writer& w) -> errs::Status {
    if (auto s = w.PutPreset(c, preset("p1", "one")); !s) return s;
    return errs::fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select count(*) from presets") + raw.one("select count(*) from audit_events"), "00");
  EXPECT_EQ(ts.store.CatalogVersion(), 0u);
}

TEST(WithAuditEvent, ADuplicateEventRollsTheChangeBack) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutAuditEvent(bg, event("e1")));
  auto st = ts.store.WithAuditEvent(bg, event("e1"), [&](const ctx::Context& c, Writer& w) {
    return w.PutPreset(c, preset("p1", "one"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(sqlite::is_constraint(st.error()));
  EXPECT_EQ(ts.raw().one("select count(*) from presets"), "0");
  EXPECT_EQ(ts.store.CatalogVersion(), 0u);
}

TEST(WithAuditEvent, RefusalsBeforeAnythingBegins) {
  TestStore ts;
  auto st = ts.store.WithAuditEvent(bg, event("e1"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audit transaction write function is required");
  EXPECT_EQ(ts.store.WithPlacementAuditEvent(bg, event("e1"), nullptr).error().message(),
            "placement audit transaction write function is required");
  EXPECT_EQ(ts.store.WithInferencePoolAuditEvent(bg, event("e1"), nullptr).error().message(),
            "inference pool audit transaction write function is required");

  bool called = false;
  auto e = event("e2");
  e.CreatedAt = timex::Time();
  st = ts.store.WithAuditEvent(bg, e, [&](const ctx::Context&, Writer&) -> errs::Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid audit event: created_at is required");
  EXPECT_FALSE(called);
}

TEST(WithAuditEvent, CountersMoveOnceAfterTheCommit) {
  struct Case {
    std::string name;
    std::function<errs::Status(const ctx::Context&, Writer&)> write;
    uint64_t catalog;
    uint64_t token;
  };
  std::vector<Case> cases = {
      {"presets and a provider delete",
       [](const ctx::Context& c, Writer& w) -> errs::Status {
         if (auto s = w.PutPreset(c, preset("a", "a")); !s) return s;
         if (auto s = w.PutPreset(c, preset("b", "b")); !s) return s;
         return w.DeleteProvider(c, "nobody");
       },
       1, 0},
      {"a token", [](const ctx::Context& c, Writer& w) { return w.PutToken(c, token("t1")); }, 0, 1},
      {"a service and a token",
       [](const ctx::Context& c, Writer& w) -> errs::Status {
         if (auto s = w.PutService(c, domain::Service{"ollama", "Ollama", "ollama", "running", "", true, true, {}});
             !s)
           return s;
         return w.PutToken(c, token("t2"));
       },
       1, 1},
      {"jobs and settings only",
       [](const ctx::Context& c, Writer& w) -> errs::Status {
         if (auto s = w.PutJob(c, domain::Job{"j", "k", "queued", 0, {}}); !s) return s;
         return w.PutSettingsOverride(c, domain::SettingsOverride{});
       },
       0, 0},
  };
  int n = 0;
  for (const auto& tc : cases) {
    TestStore ts;
    auto st = ts.store.WithAuditEvent(bg, event(fmt::format("e{}", ++n)), tc.write);
    ASSERT_TRUE(st) << tc.name << ": " << st.error().message();
    EXPECT_EQ(ts.store.CatalogVersion(), tc.catalog) << tc.name;
    EXPECT_EQ(ts.store.TokenVersion(), tc.token) << tc.name;
    EXPECT_EQ(ts.raw().one("select count(*) from audit_events"), "1") << tc.name;
  }
}

TEST(WithAuditEvent, NarrowerWritersOfTheSameTransaction) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutJob(bg, domain::Job{"j1", "k", "cancelled", 0, {}}));
  std::optional<bool> updated;
  auto st = ts.store.WithAuditEvent(bg, event("e1"), [&](const ctx::Context& c, Writer& w) -> errs::Status {
    auto* jobs = as<ActiveJobUpdater>(&w);
    if (!jobs) return errs::fail("no active job updater");
    auto r = jobs->PutActiveJob(c, domain::Job{"j1", "k", "running", 50, {}});
    if (!r) return errs::fail(r.error());
    updated = *r;
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(updated, false);
  EXPECT_EQ(ts.raw().one("select count(*) from audit_events"), "1");

  // A pool conflict inside the pool variant comes back unwrapped and stores nothing.
  domain::InferencePool p;
  p.ID = "p1";
  p.Slug = "alpha";
  p.Name = "A";
  ASSERT_TRUE(ts.store.PutInferencePool(bg, p));
  auto other = p;
  other.ID = "p2";
  st = ts.store.WithInferencePoolAuditEvent(bg, event("e2"), [&](const ctx::Context& c, InferencePoolWriter& w) {
    return w.PutInferencePool(c, other);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInferencePoolIdentityConflict);
  EXPECT_EQ(ts.raw().one("select count(*) from audit_events"), "1");

  st = ts.store.WithPlacementAuditEvent(bg, event("e3"), [&](const ctx::Context& c, PlacementWriter& w) {
    return w.DeleteModelPlacementProfile(c, "nothing");
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(ts.raw().one("select count(*) from audit_events"), "2");
}

// Two store objects on one file, writing from many threads at once: every
// audited change lands with its event, and jobs finished by one side are never
// revived by the other.
TEST(WithAuditEvent, TwoStoresOnOneFileUnderConcurrentWriters) {
  TestStore ts;
  auto second = SQLiteStore::OpenSQLite(bg, ts.path);
  ASSERT_TRUE(second) << second.error().message();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ts.store.PutJob(bg, domain::Job{fmt::format("j{}", i), "k", "running", 0, {}}));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    SQLiteStore s = t % 2 == 0 ? ts.store : *second;
    threads.emplace_back([s, t, &failures]() mutable {
      for (int i = 0; i < 15; ++i) {
        auto id = fmt::format("t{}-{}", t, i);
        auto st = s.WithAuditEvent(bg, event(id), [&](const ctx::Context& c, Writer& w) {
          return w.PutPreset(c, preset(id, id));
        });
        if (!st) ++failures;
        // One side cancels jobs, the other keeps reporting progress on them.
        auto job_id = fmt::format("j{}", i);
        if (t == 0) {
          if (!s.PutJob(bg, domain::Job{job_id, "k", "cancelled", 0, {}})) ++failures;
        } else if (!s.PutActiveJob(bg, domain::Job{job_id, "k", "running", i, {}})) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select count(*) from presets"), "90");
  EXPECT_EQ(raw.one("select count(*) from audit_events"), "90");
  EXPECT_EQ(raw.one("select count(*) from jobs where id in ('j0','j1','j2','j3','j4','j5','j6','j7','j8','j9','j10',"
                    "'j11','j12','j13','j14') and state = 'cancelled'"),
            "15");
  ASSERT_TRUE(second->Close());
}

}  // namespace
}  // namespace halyx::store
