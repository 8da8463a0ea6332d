#include <gtest/gtest.h>

#include <mutex>

#include "internal/http/body.h"
#include "internal/searchgateway/adapter.h"
#include "testing/loopback/loopback.h"

namespace halyx::searchgateway {
namespace {

// One fake provider for every kind: records the last request and replays the
// canned answer.
struct FakeProvider {
  std::mutex mu;
  std::string method, target, body;
  http::Header header;
  int status = 200;
  std::string answer;
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    auto b = http::read_all(*r.body);
    std::lock_guard lock(mu);
    method = r.method;
    target = r.target;
    body = b ? *b : "";
    header = r.header;
    w.header().set("Content-Type", "application/json");
    w.write_header(status);
    (void)w.write(answer);
  }};
};

struct KindCase {
  std::string kind;
  std::map<std::string, std::string> settings;
  WebSearchOptions options;
  std::string answer;
  std::string method, target;
  std::pair<std::string, std::string> header;
  std::vector<std::string> body_has;
  std::vector<std::string> body_lacks;
  WebSearchItem first;
  std::vector<std::string> ignored;
};

TEST(Adapters, EachKindSendsItsRequestAndReadsItsAnswer) {
  FakeProvider fake;
  httpclient::Client client;
  for (const auto& c : std::vector<KindCase>{
           {"searxng", {}, {.Language = "de", .SafeSearch = "strict"},
            R"({"results":[{"url":"https://a.example/","title":"A","content":"d","publishedDate":"2024-03-05","thumbnail":"https://a.example/t.png"}]})",
            "GET", "/search?q=cats&format=json&language=de&safesearch=2", {"Authorization", "Bearer key"}, {}, {},
            {.URL = "https://a.example/", .Title = "A", .Description = "d", .PublishedAt = "2024-03-05T00:00:00Z",
             .Image = "https://a.example/t.png"}},
           {"brave", {}, {.Freshness = "week", .Country = "us"},
            R"({"web":{"results":[{"url":"https://b.example/","title":"B","description":"d","page_age":"2024-03-05T10:00:00","thumbnail":{"src":"https://b.example/s.png","original":"https://u@b.example/o.png"},"meta_url":{"favicon":"https://b.example/f.ico"}}]}})",
            "GET", "/res/v1/web/search?q=cats&count=5&result_filter=web&text_decorations=false&freshness=pw&country=us",
            {"X-Subscription-Token", "key"}, {}, {},
            {.URL = "https://b.example/", .Title = "B", .Description = "d", .PublishedAt = "2024-03-05T10:00:00Z",
             .Image = "https://b.example/s.png", .Favicon = "https://b.example/f.ico"}},
           {"tavily", {}, {.IncludeDomains = {"a.example"}, .Country = "lu", .Content = "markdown"},
            R"({"results":[{"url":"https://t.example/","title":"T","content":"c","raw_content":"# raw","published_date":"5 Mar 2024"}]})",
            "POST", "/search", {"Authorization", "Bearer key"},
            {R"("include_domains":["a.example"])", R"("include_raw_content":"markdown")", R"("include_published_date":true)"},
            {R"("country")"},
            {.URL = "https://t.example/", .Title = "T", .Description = "c", .PublishedAt = "2024-03-05T00:00:00Z",
             .Content = "# raw"},
            {"country"}},
           {"exa", {}, {.Country = "gb", .SafeSearch = "strict"},
            R"({"results":[{"url":"https://e.example/","title":"E","highlights":["one","two"],"text":"full"}]})",
            "POST", "/search", {"x-api-key", "key"},
            {R"("userLocation":"GB")", R"("moderation":true)", R"("contents":{"highlights":true})"}, {"maxCharacters"},
            {.URL = "https://e.example/", .Title = "E", .Description = "one \u2026 two"}},
           {"serper", {}, {.Freshness = "day", .Language = "fr"},
            R"({"organic":[{"link":"https://s.example/","title":"S","snippet":"sn","date":"Mar 5, 2024"}]})", "POST",
            "/search", {"X-API-KEY", "key"}, {R"("tbs":"qdr:d")", R"("hl":"fr")", R"("num":5)"}, {},
            {.URL = "https://s.example/", .Title = "S", .Description = "sn", .PublishedAt = "2024-03-05T00:00:00Z"}},
           {"perplexity", {}, {.IncludeDomains = std::vector<std::string>(15, "i.example"),
                               .ExcludeDomains = std::vector<std::string>(10, "x.example")},
            R"({"results":[{"url":"https://p.example/","title":"P","snippet":"s"}]})", "POST", "/search",
            {"Authorization", "Bearer key"}, {R"("-x.example","-x.example","-x.example","-x.example","-x.example"])"},
            {R"("-x.example","-x.example","-x.example","-x.example","-x.example","-x.example")"},
            {.URL = "https://p.example/", .Title = "P", .Description = "s"}},
           {"jina", {}, {}, R"({"data":[{"url":"https://j.example/","title":"J","description":"d","content":"c"}]})",
            "POST", "/", {"X-Respond-With", "no-content"}, {R"("q":"cats")"}, {},
            {.URL = "https://j.example/", .Title = "J", .Description = "d"}},
           {"cloudflare", {{"accountId", "acc 1"}, {"searchProvider", "exa"}}, {},
            R"({"items":[{"url":"https://c.example/","title":"C","description":"d"}]})", "POST",
            "/client/v4/accounts/acc%201/ai/websearch/", {"Authorization", "Bearer key"},
            {R"("provider":"exa")", R"("options":{"gateway":{"id":"default"}})"}, {},
            {.URL = "https://c.example/", .Title = "C", .Description = "d"}},
           {"linkup", {}, {.Freshness = "year"},
            R"({"results":[{"type":"image","url":"https://img.example/","name":"I"},{"type":"text","url":"https://l.example/","name":"L","content":")" +
                std::string(1000, 'w') + R"("}]})",
            "POST", "/v1/search", {"Authorization", "Bearer key"}, {R"("fromDate":")", R"("outputType":"searchResults")"},
            {}, {.URL = "https://l.example/", .Title = "L", .Description = std::string(300, 'w') + "\u2026"}},
           {"firecrawl", {}, {.IncludeDomains = {"a.example"}, .ExcludeDomains = {"b.example"}, .Content = "markdown"},
            R"({"data":{"web":[{"url":"https://f.example/","title":"F","description":"d","markdown":"md"}]}})", "POST",
            "/v2/search", {"Authorization", "Bearer key"},
            {R"("includeDomains":["a.example"])", R"("scrapeOptions":{"formats":["markdown"],"onlyMainContent":true})"},
            {"excludeDomains"}, {.URL = "https://f.example/", .Title = "F", .Description = "d", .Content = "md"}},
       }) {
    SCOPED_TRACE(c.kind);
    auto info = Kind(c.kind);
    ASSERT_TRUE(info.has_value());
    fake.answer = c.answer;
    Endpoint e{fake.server.base_url() + "//", "key", c.settings};
    auto got = info->Search(ctx::background(), client, e, Query{"cats", 5, c.options});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(fake.method, c.method);
    EXPECT_EQ(fake.target, c.target);
    EXPECT_EQ(fake.header.get(c.header.first), c.header.second);
    EXPECT_TRUE(fake.header.get("User-Agent").starts_with("Mozilla/5.0 (compatible; QuavHalyx/1.0; +"));
    for (const auto& part : c.body_has) EXPECT_NE(fake.body.find(part), std::string::npos) << part << " in " << fake.body;
    for (const auto& part : c.body_lacks) EXPECT_EQ(fake.body.find(part), std::string::npos) << part << " in " << fake.body;
    ASSERT_EQ(got->Items.size(), 1u);
    EXPECT_EQ(got->Items[0], c.first);
    EXPECT_EQ(got->Ignored, c.ignored);
  }
}

TEST(Adapters, StatusesAndShapesMapToProviderCodes) {
  FakeProvider fake;
  httpclient::Client client;
  auto brave = *Kind("brave");
  Endpoint e{fake.server.base_url(), "key", {}};
  for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{
           {401, "SEARCH_PROVIDER_AUTH_FAILED"},
           {403, "SEARCH_PROVIDER_AUTH_FAILED"},
           {422, "SEARCH_PROVIDER_AUTH_FAILED"},
           {402, "SEARCH_PROVIDER_RATE_LIMITED"},
           {433, "SEARCH_PROVIDER_RATE_LIMITED"},
           {404, "SEARCH_PROVIDER_REJECTED"},
           {503, "SEARCH_PROVIDER_UNAVAILABLE"},
       }) {
    fake.status = status;
    auto got = brave.Search(ctx::background(), client, e, Query{"q", 5, {}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), code + " (HTTP " + std::to_string(status) + ")");
  }
  fake.status = 200;
  fake.answer = R"({"web":{"results":"not a list"}})";
  EXPECT_EQ(provider_error_code(brave.Search(ctx::background(), client, e, Query{"q", 5, {}}).error()),
            "SEARCH_PROVIDER_BAD_RESPONSE");
  fake.answer = R"({"results":[],"unresponsive_engines":[["google","timeout"]]})";
  EXPECT_EQ(Kind("searxng")->Search(ctx::background(), client, e, Query{"q", 5, {}}).error().message(),
            "SEARCH_PROVIDER_RATE_LIMITED");
  fake.answer = "{\"data\":[" + std::string(16u << 20, ' ') + "]}";
  EXPECT_EQ(provider_error_code(Kind("jina")->Search(ctx::background(), client, e, Query{"q", 5, {}}).error()),
            "SEARCH_PROVIDER_BAD_RESPONSE");
  std::string exact = "{\"data\":[" + std::string((16u << 20) - 11, ' ') + "]}";
  ASSERT_EQ(exact.size(), 16u << 20);
  fake.answer = exact;
  EXPECT_TRUE(Kind("jina")->Search(ctx::background(), client, e, Query{"q", 5, {}}).has_value());
  // Without an account id nothing is sent.
  EXPECT_EQ(Kind("cloudflare")->Search(ctx::background(), client, e, Query{"q", 5, {}}).error().message(),
            "SEARCH_PROVIDER_REJECTED");
}

}  // namespace
}  // namespace halyx::searchgateway
