#include <gtest/gtest.h>

#include <mutex>

#include "internal/http/body.h"
#include "internal/searchgateway/manager.h"
#include "internal/store/store.h"
#include "internal/searchgateway/rewriting_client_test.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::searchgateway {
namespace {

// A search provider of any kind and the pages its results point at.
struct FakeWeb {
  std::mutex mu;
  std::vector<std::string> searches;
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/page/")) {
      w.header().set("Content-Type", "text/html");
      w.write_header(200);
      (void)w.write("<title>P</title><meta property='og:image' content='https://img.example/p.png'><p>page " +
                    r.path.substr(6) + "</p>");
      return;
    }
    {
      std::lock_guard lock(mu);
      searches.push_back(r.target + " " + (http::read_all(*r.body).value_or("")));
    }
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    std::string items;
    for (const auto* u : {"https://www.a.example/1", "https://news.a.example/2", "https://b.example/3",
                          "https://a.example/4", "http://page.test/page/5", "https://a.example/4#dup"}) {
      if (!items.empty()) items += ",";
      items += R"({"url":")" + std::string(u) + R"(","link":")" + u + R"(","title":"t"})";
    }
    (void)w.write(R"({"web":{"results":[)" + items + R"(]},"organic":[)" + items + R"(],"items":[)" + items + "]}");
  }};
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return searches;
  }
};

using testfakes::RewritingClient;

struct ManagerTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"))));
  std::shared_ptr<credentials::Vault> vault = credentials::NewMemoryVault();
  FakeWeb web;
  std::shared_ptr<RewritingClient> pages = [this] {
    auto c = std::make_shared<RewritingClient>();
    c->base = web.server.base_url();
    return c;
  }();
  Manager manager{ManagerOptions{.Store = db, .Vault = vault, .PageFetcher = std::make_shared<Fetcher>(pages)}};

  void add(std::string id, std::string kind, int64_t priority, bool with_key,
           std::map<std::string, std::string> settings = {}) {
    domain::SearchProvider p;
    p.ID = id;
    p.Name = id;
    p.Kind = kind;
    p.BaseURL = web.server.base_url();
    p.Settings = std::move(settings);
    p.Enabled = true;
    p.Priority = priority;
    p.CreatedAt = p.UpdatedAt = timex::now();
    if (with_key) {
      p.CredentialRef = credentials::SearchProviderRef(id);
      ASSERT_TRUE(vault->Store(ctx::background(), p.CredentialRef, *credentials::NewSecret("k")));
    }
    ASSERT_TRUE(db->PutSearchProvider(ctx::background(), p)) << id;
  }
  void SetUp() override {
    auto local = db->FindSearchProvider(ctx::background(), "local");
    ASSERT_TRUE(local && *local);
    auto off = **local;
    off.Enabled = false;
    ASSERT_TRUE(db->PutSearchProvider(ctx::background(), off));
  }
  WebSearchResponse search(WebSearchRequest r) {
    auto n = NormalizeRequest(r);
    EXPECT_TRUE(n.has_value());
    auto got = manager.Search(ctx::background(), *n);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : WebSearchResponse{};
  }
};

std::vector<std::string> urls(const WebSearchResponse& r) {
  std::vector<std::string> out;
  for (const auto& i : r.Items) out.push_back(i.URL);
  return out;
}

TEST_F(ManagerTest, FiltersDomainsTheKindCannotAndAsksForSpareResults) {
  add("brave", "brave", 10, true);
  auto got = search({.Query = "cats", .Options = WebSearchOptions{.IncludeDomains = {"a.example"}}});
  EXPECT_EQ(urls(got), (std::vector<std::string>{"https://www.a.example/1", "https://news.a.example/2",
                                                 "https://a.example/4"}));
  ASSERT_EQ(web.seen().size(), 1u);
  EXPECT_TRUE(web.seen()[0].starts_with("/res/v1/web/search?q=cats%20site:a.example&count=20&")) << web.seen()[0];

  // Neither filters nor site operators: the kind's maximum, filtered here.
  add("cf", "cloudflare", 5, true, {{"accountId", "acc"}});
  got = search({.Query = "dogs", .Limit = 2, .Options = WebSearchOptions{.ExcludeDomains = {"a.example"}}});
  EXPECT_EQ(got.Metadata.Provider, "cf");
  EXPECT_EQ(urls(got), (std::vector<std::string>{"https://b.example/3", "http://page.test/page/5"}));
  EXPECT_NE(web.seen().back().find(R"("limit":4)"), std::string::npos) << web.seen().back();
}

TEST_F(ManagerTest, FallsBackOnMissingKeysAndFillsContent) {
  add("nokey", "brave", 10, false);
  add("serper", "serper", 20, true);
  auto got = search({.Query = "q", .Limit = 3, .Options = WebSearchOptions{.IncludeDomains = {"page.test"},
                                                                        .Freshness = "day",
                                                                        .SafeSearch = "strict",
                                                                        .Content = "markdown"}});
  EXPECT_EQ(got.Metadata.Provider, "serper");
  EXPECT_EQ(got.Metadata.FallbackFrom, std::vector<std::string>{"nokey"});
  EXPECT_EQ(got.Metadata.IgnoredOptions, std::vector<std::string>{"safeSearch"});
  ASSERT_EQ(got.Items.size(), 1u);
  EXPECT_EQ(got.Items[0].Content, "page 5");
  EXPECT_EQ(got.Items[0].Image, "https://img.example/p.png");
  // Only serper was called: the provider without a key failed before sending.
  EXPECT_EQ(web.seen().size(), 1u);
  auto nokey = *db->FindSearchProvider(ctx::background(), "nokey");
  EXPECT_EQ(nokey->LastCheck->Code, "SEARCH_PROVIDER_KEY_MISSING");

  // Cached until the provider list changes.
  EXPECT_TRUE(search({.Query = "Q", .Limit = 3, .Options = WebSearchOptions{.IncludeDomains = {"page.test"},
                                                                         .Freshness = "day",
                                                                         .SafeSearch = "strict",
                                                                         .Content = "markdown"}})
                  .Metadata.Cached);
  manager.ForgetCache();
  search({.Query = "q", .Limit = 3, .Options = WebSearchOptions{.IncludeDomains = {"page.test"},
                                                             .Freshness = "day",
                                                             .SafeSearch = "strict",
                                                             .Content = "markdown"}});
  EXPECT_EQ(web.seen().size(), 2u);
}

TEST_F(ManagerTest, ReportsWhyNoProviderAnswered) {
  auto n = *NormalizeRequest({.Query = "q"});
  EXPECT_TRUE(errs::is(manager.Search(ctx::background(), n).error(), ErrNoProviders));
  n.Provider = "missing";
  EXPECT_TRUE(errs::is(manager.Search(ctx::background(), n).error(), ErrProviderNotFound));
  n.Provider = "local";
  EXPECT_TRUE(errs::is(manager.Search(ctx::background(), n).error(), ErrProviderDisabled));
  // The local engine without an engine is only getting ready.
  auto local = **db->FindSearchProvider(ctx::background(), "local");
  local.Enabled = true;
  ASSERT_TRUE(db->PutSearchProvider(ctx::background(), local));
  n.Provider.clear();
  auto failed = manager.Search(ctx::background(), n);
  const auto* all = errs::as<AllFailedError>(failed.error());
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->NotReady());
}

TEST(CleanItems, DropsDuplicatesAndForeignSchemes) {
  std::vector<WebSearchItem> in = {{.URL = "mailto:a@b.example"},
                                   {.URL = "https://x.example/a/", .Title = " a \n b "},
                                   {.URL = "http://X.example/a#f"},
                                   {.URL = "https://x.example/a?q=1"},
                                   {.URL = "https:///nohost"}};
  auto out = clean_items(in, {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Title, "a b");
  EXPECT_EQ(out[1].Title, "x.example");
  EXPECT_EQ(with_site_operators("q", {"a.example", "b.example"}), "q (site:a.example OR site:b.example)");
}

}  // namespace
}  // namespace halyx::searchgateway
