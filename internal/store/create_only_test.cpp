#include <gtest/gtest.h>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::create_only_tests {
namespace {

using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

domain::Preset preset(std::string id, std::string slug, std::string name) {
  domain::Preset p;
  p.ID = id;
  p.Slug = slug;
  p.Name = name;
  p.Scope = "local";
  p.ModelID = "ollama/llama3";
  return p;
}

domain::InferencePool pool(std::string id, std::string slug, std::vector<std::string> models) {
  domain::InferencePool p;
  p.ID = id;
  p.Slug = slug;
  p.Name = slug;
  p.Enabled = true;
  int n = 0;
  for (auto& m : models) p.Targets.push_back({fmt::format("t{}", n++), m, true, 0, 0, {}, "", false});
  return p;
}

domain::AuditEvent audit(std::string id) {
  return domain::AuditEvent{
      id, "route_pack.created", "route_pack", "x", "local_token", "tok", "", at("2026-03-01T00:00:00Z"), {}};
}

TEST(CreatePreset, ClashesOfIdSlugOrNameCreateNothing) {
  auto clock = std::make_shared<timex::FakeClock>(at("2026-03-01T10:00:00.5Z"));
  TestStore cs(clock);
  auto& s = cs.store;
  ASSERT_EQ(*s.CreatePreset(bg, preset("p1", "mine", "mypreset")), true);
  EXPECT_EQ(s.CatalogVersion(), 1u);
  struct Case {
    domain::Preset p;
    bool created;
  } cases[] = {
      {preset("p2", "other", " MyPreset "), false},  // spaces and ASCII case
      {preset("p3", "other", "\tmypreset"), true},   // a tab is not a space
      {preset("p1", "fresh", "Fresh"), false},       // id
      {preset("p4", "mine", "Fresh 2"), false},      // slug
      {preset("p5", "umlaut-a", "Ärger"), true},
      {preset("p6", "umlaut-b", "ärger"), true},  // non-ASCII case differs
  };
  for (const auto& tc : cases) {
    auto r = s.CreatePreset(bg, tc.p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.created) << tc.p.Name;
  }
  EXPECT_EQ(s.CatalogVersion(), 4u);
  EXPECT_EQ(cs.raw().one("select name from presets where id = 'p1'"), "mypreset");
  EXPECT_EQ(cs.raw().one("select params_json, provider_options_json, decision_json, acceleration_json, "
                         "prompt_cache_json, web_search_json, thinking_json, data_protection_json, created_at "
                         "from presets where id = 'p1'"),
            "null|null|null|{}|{}|{}|{}|{}|");
}

TEST(CreateInferencePool, ThePoolAndItsTargetsOrNothing) {
  auto clock = std::make_shared<timex::FakeClock>(at("2026-03-01T10:00:00.5Z"));
  TestStore cs(clock);
  auto& s = cs.store;
  ASSERT_EQ(*s.CreateInferencePool(bg, pool("pool-1", "fast", {"m1", "m2"})), true);
  EXPECT_EQ(s.CatalogVersion(), 1u);
  auto raw = cs.raw();
  EXPECT_EQ(raw.one("select scope, mode, strategy, created_at, updated_at from inference_pools"),
            "local|exact_replicas|smart|2026-03-01T10:00:00.5Z|2026-03-01T10:00:00.5Z");
  EXPECT_EQ(
      raw.rows("select model_id, capacity_weight, created_at, updated_at from inference_pool_targets order by id"),
      (std::vector<std::string>{"m1|1.0|2026-03-01T10:00:00.5Z|2026-03-01T10:00:00.5Z",
                                "m2|1.0|2026-03-01T10:00:00.5Z|2026-03-01T10:00:00.5Z"}));

  // A taken slug creates nothing, none of its targets either.
  EXPECT_EQ(*s.CreateInferencePool(bg, pool("pool-2", "fast", {"m3"})), false);
  EXPECT_EQ(raw.one("select count(*) from inference_pool_targets"), "2");
  // Two targets on one model fail, and no pool row remains.
  auto twice = s.CreateInferencePool(bg, pool("pool-3", "twice", {"m1", "m1"}));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(sqlite::is_constraint(twice.error()));
  EXPECT_EQ(raw.one("select count(*) from inference_pools"), "1");
  EXPECT_EQ(s.CatalogVersion(), 1u);
}

TEST(CreateOnlyWrites, InsideAnAuditedTransactionTheyCommitOrVanishTogether) {
  auto clock = std::make_shared<timex::FakeClock>(at("2026-03-01T10:00:00.5Z"));
  TestStore cs(clock);
  auto& s = cs.store;
  domain::RoutePack pack;
  pack.ID = "rp-1";
  pack.Slug = "legal";
  pack.Name = "Legal";
  ASSERT_TRUE(s.CreateRoutePack(bg, pack));
  EXPECT_EQ(s.CatalogVersion(), 1u);
  EXPECT_EQ(*s.CreateRoutePack(bg, pack), false);
  EXPECT_EQ(s.CatalogVersion(), 1u);

  auto boom = errs::sentinel("import failed");
  auto st = s.WithAuditEvent(bg, audit("e1"), [&](const ctx::Context& c, Writer& w) -> errs::Status {
    auto& deps = dynamic_cast<ImportDependencyCreator&>(w);
    auto& packs = dynamic_cast<RoutePackCreator&>(w);
    if (auto r = deps.CreatePreset(c, preset("p1", "fast", "Fast")); !r || !*r) return errs::fail(boom);
    if (auto r = deps.CreateInferencePool(c, pool("pool-1", "fast", {"m1"})); !r || !*r) return errs::fail(boom);
    auto second = pack;
    second.ID = "rp-2";
    second.Slug = "hr";
    if (auto r = packs.CreateRoutePack(c, second); !r || !*r) return errs::fail(boom);
    return errs::fail(boom);
  });
  EXPECT_EQ(st.error(), boom);
  auto raw = cs.raw();
  EXPECT_EQ(raw.one("select count(*) from presets") + raw.one("select count(*) from inference_pools") +
                raw.one("select count(*) from route_packs") + raw.one("select count(*) from audit_events"),
            "0010");
  EXPECT_EQ(s.CatalogVersion(), 1u);

  // Committed: the counter moves once for the whole transaction; a clash marks nothing.
  ASSERT_TRUE(s.WithAuditEvent(bg, audit("e2"), [&](const ctx::Context& c, Writer& w) -> errs::Status {
    auto& deps = dynamic_cast<ImportDependencyCreator&>(w);
    if (auto r = deps.CreatePreset(c, preset("p1", "fast", "Fast")); !r) return errs::fail(r.error());
    return errs::Status();
  }));
  EXPECT_EQ(s.CatalogVersion(), 2u);
  ASSERT_TRUE(s.WithAuditEvent(bg, audit("e3"), [&](const ctx::Context& c, Writer& w) -> errs::Status {
    auto r = dynamic_cast<RoutePackCreator&>(w).CreateRoutePack(c, pack);
    if (!r) return errs::fail(r.error());
    return *r ? errs::fail(boom) : errs::Status();
  }));
  EXPECT_EQ(s.CatalogVersion(), 2u);
}

}  // namespace
}  // namespace halyx::store::create_only_tests
