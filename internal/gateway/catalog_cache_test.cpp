#include "internal/gateway/catalog_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/gateway/fake_store_test.h"

namespace halyx::gateway {
namespace {

using testing::FakeReader;
using testing::FakeStore;

domain::Model model(std::string id, std::vector<std::string> aliases = {}, bool hidden = false) {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = "p";
  m.Aliases = std::move(aliases);
  m.Hidden = hidden;
  return m;
}

struct CatalogCacheTest : ::testing::Test {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  CatalogCache cache{store, store};
  ctx::Context c = ctx::background();
};

TEST_F(CatalogCacheTest, UnknownKeysAreRememberedUntilTheCatalogueMoves) {
  EXPECT_FALSE(*cache.findModel(c, "nope"));
  EXPECT_FALSE(*cache.findModel(c, "nope"));
  EXPECT_EQ(store->count("FindModel"), 1);
  store->put(model("nope"));
  auto again = cache.findModel(c, "nope");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(store->count("FindModel"), 2);
  EXPECT_EQ((*again)->Scope, "local");
  EXPECT_TRUE(*cache.findModel(c, "nope"));
  EXPECT_EQ(store->count("FindModel"), 2);
}

// A thread remembers the table set it last used; a cache made later (which
// may sit where a freed one sat) at the same version still reads its own store.
TEST(CatalogCache, ASecondCacheNeverSeesTheFirstOnesRecords) {
  auto c = ctx::background();
  for (int round = 0; round < 3; ++round) {
    auto store = std::make_shared<FakeStore>();
    store->put(model(round == 1 ? "m" : "other"));  // every round at the same version
    auto cache = std::make_unique<CatalogCache>(store, store);
    auto found = cache->findModel(c, "m");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), round == 1) << round;
    EXPECT_EQ(store->count("FindModel"), 1) << round;
  }
}

TEST_F(CatalogCacheTest, ErrorsAreNeverKept) {
  store->fail = errs::New("database is locked");
  auto r = cache.findProvider(c, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store->fail);
  store->fail = {};
  EXPECT_FALSE(*cache.findProvider(c, "p"));
  EXPECT_EQ(store->count("FindProvider"), 2);
  store->fail = errs::New("disk I/O error");
  EXPECT_FALSE(cache.resolveAlias(c, "a"));
  store->fail = {};
  EXPECT_TRUE(cache.resolveAlias(c, "a"));
  EXPECT_EQ(store->count("ListModels"), 2);
}

TEST_F(CatalogCacheTest, KeyLengthAndMissBounds) {
  const std::string at_limit(maxCatalogCacheKeyBytes, 'k');
  const std::string over_limit(maxCatalogCacheKeyBytes + 1, 'k');
  cache.findPresetBySlug(c, at_limit);
  cache.findPresetBySlug(c, at_limit);
  EXPECT_EQ(store->count("FindPresetBySlug"), 1);
  cache.findPresetBySlug(c, over_limit);
  cache.findPresetBySlug(c, over_limit);
  EXPECT_EQ(store->count("FindPresetBySlug"), 3);

  store->reset_counts();
  for (int i = 0; i < maxCatalogCacheEntries; ++i) cache.findService(c, "unknown-" + std::to_string(i));
  EXPECT_EQ(store->count("FindService"), maxCatalogCacheEntries);
  cache.findService(c, "unknown-0");
  EXPECT_EQ(store->count("FindService"), maxCatalogCacheEntries);
  // Past the bound unknown keys are asked every time; found records are still kept.
  cache.findService(c, "one-more");
  cache.findService(c, "one-more");
  EXPECT_EQ(store->count("FindService"), maxCatalogCacheEntries + 2);
  domain::Service s;
  s.ID = "svc";
  store->services["svc"] = s;  // no version move: the set stays
  cache.findService(c, "svc");
  cache.findService(c, "svc");
  EXPECT_EQ(store->count("FindService"), maxCatalogCacheEntries + 3);
}

TEST_F(CatalogCacheTest, CallersGetTheirOwnCopies) {
  store->put(model("m", {"alias"}));
  auto first = *cache.findModel(c, "m");
  first->Aliases.push_back("changed");
  first->Metadata["x"] = 1;
  auto second = *cache.findModel(c, "m");
  EXPECT_EQ(second->Aliases, std::vector<std::string>{"alias"});
  EXPECT_TRUE(second->Metadata.empty());
}

TEST_F(CatalogCacheTest, AliasIndexOncePerVersion) {
  store->put(model("a-visible", {"shared", "mine"}));
  store->put(model("b-hidden", {"shared"}, true));
  store->put(model("c-visible", {"mine", "late"}));
  auto shared = *cache.resolveAlias(c, "shared");
  EXPECT_TRUE(shared.blocked);
  EXPECT_FALSE(shared.model);
  auto mine = *cache.resolveAlias(c, "mine");
  ASSERT_TRUE(mine.model);
  EXPECT_EQ(mine.model->ID, "a-visible");
  EXPECT_FALSE(cache.resolveAlias(c, "nobody")->model);
  EXPECT_EQ(store->count("ListModels"), 1);
  store->put(model("0-first", {"late"}));
  EXPECT_EQ(cache.resolveAlias(c, "late")->model->ID, "0-first");
  EXPECT_EQ(store->count("ListModels"), 2);
}

TEST_F(CatalogCacheTest, RoutePacksAreSharedImmutable) {
  domain::RoutePack p;
  p.Slug = "coding";
  p.Rules.push_back({"r1", "", {}, {"router"}});
  store->put(p);
  auto a = *cache.findRoutePackBySlug(c, "coding");
  auto b = *cache.findRoutePackBySlug(c, "coding");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Scope, "local");
  EXPECT_FALSE(*cache.findRoutePackBySlug(c, "none"));
}

TEST(CatalogCache, PoolsNeedAPoolReader) {
  auto reader = std::make_shared<FakeReader>();
  struct Versioned : store::CatalogVersioner {
    uint64_t CatalogVersion() const override { return 7; }
  };
  CatalogCache cache(reader, std::make_shared<Versioned>());
  auto r = cache.findInferencePoolBySlug(ctx::background(), "x");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(CatalogCacheTest, ConcurrentReadersAndWriters) {
  store->put(model("m", {"al"}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) store->put(model("w" + std::to_string(i)));
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto m = cache.findModel(c, "m");
        ASSERT_TRUE(m && *m);
        auto a = cache.resolveAlias(c, "al");
        ASSERT_TRUE(a && a->model);
        cache.findModel(c, "missing");
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  ASSERT_TRUE(*cache.findModel(c, "w199"));
  EXPECT_EQ(cache.version(), std::optional<uint64_t>(store->version.load()));
}

}  // namespace
}  // namespace halyx::gateway
