// The page reader on a 4 MiB article, and a web search answered from the
// result cache together with the cleaning of a provider's items.
#include <benchmark/benchmark.h>

#include "internal/searchgateway/manager.h"
#include "internal/searchgateway/markdown.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace halyx;

std::string big_page() {
  std::string html = "<html><head><title>Big</title></head><body><nav>menu</nav><article>";
  int n = 0;
  while (html.size() < (4u << 20)) {
    html += "<h2>Section " + std::to_string(n) + "</h2><p>Some <b>bold</b> text with a <a href='/l/" +
            std::to_string(n) + "'>link</a> and more words to read.</p><ul><li>one</li><li>two<ul><li>three</li></ul>"
            "</li></ul><table><tr><td>a</td><td>b</td></tr></table><img src='/i/" + std::to_string(n) +
            ".jpg' width='300'>";
    ++n;
  }
  return html + "</article></body></html>";
}

void BM_ReadHTMLPage4MiB(benchmark::State& state) {
  auto html = big_page();
  for (auto _ : state) {
    auto page = searchgateway::ReadHTMLPage(html, "https://site.example/a");
    benchmark::DoNotOptimize(page.Markdown.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ReadHTMLPage4MiB)->Unit(benchmark::kMillisecond);

void BM_CachedSearch(benchmark::State& state) {
  testing::TempDir dir;
  auto db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"))));
  testing::LoopbackServer provider{[](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write(R"({"results":[{"url":"https://a.example/1","title":"One","content":"first"}]})");
  }};
  domain::SearchProvider p;
  p.ID = "own";
  p.Name = "own";
  p.Kind = "searxng";
  p.BaseURL = provider.base_url();
  p.Enabled = true;
  p.Priority = 1;
  p.CreatedAt = p.UpdatedAt = timex::now();
  (void)db->PutSearchProvider(ctx::background(), p);
  searchgateway::Manager m{searchgateway::ManagerOptions{.Store = db}};
  auto request = *searchgateway::NormalizeRequest({.Query = "cached query"});
  (void)m.Search(ctx::background(), request);
  for (auto _ : state) {
    auto got = m.Search(ctx::background(), request);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_CachedSearch);

void BM_CleanItems(benchmark::State& state) {
  std::vector<searchgateway::WebSearchItem> items;
  for (int i = 0; i < 20; ++i) {
    items.push_back({.URL = " https://www.site" + std::to_string(i % 7) + ".example/path/" + std::to_string(i) + "/ ",
                     .Title = "  A   title  ",
                     .Description = "A description\twith   spaces"});
  }
  searchgateway::WebSearchOptions options{.IncludeDomains = {"site1.example", "site2.example", "site3.example"}};
  for (auto _ : state) {
    auto out = searchgateway::clean_items(items, options);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CleanItems);

}  // namespace
