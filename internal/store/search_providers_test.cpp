#include <gtest/gtest.h>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::search_providers_tests {
namespace {

using namespace std::chrono_literals;
using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

domain::SearchProvider provider(std::string id, timex::Time created, std::string kind = "brave") {
  domain::SearchProvider p;
  p.ID = id;
  p.Name = "Provider " + id;
  p.Kind = kind;
  p.Enabled = true;
  p.Priority = 100;
  p.CreatedAt = p.UpdatedAt = created;
  return p;
}

std::vector<std::string> order(SQLiteStore& s) {
  std::vector<std::string> out;
  auto list = s.ListSearchProviders(bg);
  if (!list) return {list.error().message()};
  for (const auto& p : *list) out.push_back(fmt::format("{}:{}", p.ID, p.Priority));
  return out;
}

TEST(SearchProviders, ANewDatabaseHoldsTheLocalSeed) {
  TestStore ts;
  EXPECT_EQ(ts.raw().rows("select id, kind, priority from search_providers"),
            std::vector<std::string>{"local|searxng|1000"});
  auto list = ts.store.ListSearchProviders(bg);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const auto& seed = list->front();
  EXPECT_EQ(seed.Name, "Local search");
  EXPECT_TRUE(seed.Enabled);
  EXPECT_TRUE(seed.Settings.empty());
  EXPECT_FALSE(seed.CredentialConfigured);
  EXPECT_FALSE(seed.LastCheck);
  EXPECT_FALSE(seed.CreatedAt.is_zero());
}

TEST(SearchProviders, RefusalsWrapTheSentinelAndWriteNothing) {
  TestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  auto blank = provider("  ", t0);
  auto st = ts.store.PutSearchProvider(bg, blank);
  EXPECT_EQ(st.error().message(), "search provider is invalid: id and name are required");
  EXPECT_TRUE(errs::is(st.error(), ErrSearchProviderInvalid));
  st = ts.store.PutSearchProvider(bg, provider("x", t0, "SearXNG"));
  EXPECT_EQ(st.error().message(), "search provider is invalid: unsupported kind");
  EXPECT_EQ(ts.raw().one("select count(*) from search_providers"), "1");
}

TEST(SearchProviders, WritesKeepTheFirstCreationAndChecksLeaveTheUpdateTime) {
  TestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  auto p = provider("b", t0);
  p.CredentialRef = "credential://search/b";
  ASSERT_TRUE(ts.store.PutSearchProvider(bg, p));
  EXPECT_EQ(ts.raw().one("select settings_json, last_check_json from search_providers where id = 'b'"), "{}|null");
  p.Name = "Brave";
  p.Settings = {{"country", "de"}};
  p.CreatedAt = t0 + 1h;
  p.UpdatedAt = t0 + 1h;
  ASSERT_TRUE(ts.store.PutSearchProvider(bg, p));
  ASSERT_TRUE(ts.store.SetSearchProviderLastCheck(bg, "b", {"ok", "", t0 + 2h}));
  ASSERT_TRUE(ts.store.SetSearchProviderLastCheck(bg, "missing", {"ok", "", t0 + 2h}));
  auto got = ts.store.FindSearchProvider(bg, "b");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "Brave");
  EXPECT_EQ((*got)->CreatedAt, t0);
  EXPECT_EQ((*got)->UpdatedAt, t0 + 1h);
  EXPECT_EQ((*got)->Settings, (std::map<std::string, std::string>{{"country", "de"}}));
  EXPECT_TRUE((*got)->CredentialConfigured);
  EXPECT_EQ((*got)->LastCheck, (domain::SearchProviderCheck{"ok", "", t0 + 2h}));
  EXPECT_EQ(jsonx::encode(**got).find("credential://"), std::string::npos);
  EXPECT_FALSE(*ts.store.FindSearchProvider(bg, "missing"));

  ts.raw().exec("update search_providers set last_check_json = '{' where id = 'b'");
  EXPECT_TRUE(ts.store.ListSearchProviders(bg).error().message().starts_with("decode json: "));
}

TEST(SearchProviders, ReorderingRenumbersInOneTransaction) {
  TestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(ts.store.PutSearchProvider(bg, provider(id, t0)));
  // Equal priorities list by creation time, then id.
  ASSERT_TRUE(ts.store.PutSearchProvider(bg, provider("early", t0 - 1h)));
  EXPECT_EQ(order(ts.store), (std::vector<std::string>{"early:100", "a:100", "b:100", "c:100", "local:1000"}));

  ASSERT_TRUE(ts.store.OrderSearchProviders(bg, {"b", "a", "c", "ghost"}, t0 + 1h));
  EXPECT_EQ(order(ts.store), (std::vector<std::string>{"b:10", "a:20", "c:30", "early:100", "local:1000"}));
  EXPECT_EQ(ts.raw().one("select updated_at from search_providers where id = 'a'"), "2026-03-01T11:00:00Z");
  EXPECT_EQ(ts.raw().one("select updated_at from search_providers where id = 'early'"), "2026-03-01T09:00:00Z");

  // A failing update leaves every priority as it was.
  ts.raw().exec(
      "create trigger refuse_c before update on search_providers when new.id = 'c' "
      "begin select raise(abort, 'refused'); end");
  EXPECT_FALSE(ts.store.OrderSearchProviders(bg, {"a", "b", "c"}, t0 + 2h));
  EXPECT_EQ(order(ts.store), (std::vector<std::string>{"b:10", "a:20", "c:30", "early:100", "local:1000"}));
  ASSERT_TRUE(ts.store.DeleteSearchProvider(bg, "local"));
  ASSERT_TRUE(ts.store.DeleteSearchProvider(bg, "local"));
}

}  // namespace
}  // namespace halyx::store::search_providers_tests
